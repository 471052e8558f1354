# Compiled defaults of the run-time settings; each can be overridden by the
# environment variable of the same name (see README).
set(TESSARY_DOWNLOAD_HOST "downloads.tessary.example" CACHE STRING "Host[:port] of the fixed download address")
set(TESSARY_DATA_DIR "" CACHE STRING "Data folder override; empty means the platform's folder")
set(TESSARY_FTP_PASSWORD "tessary@installer.example" CACHE STRING "Password of anonymous FTP logins")
set(TESSARY_AID "0" CACHE STRING "Identification value passed to the setup program")
set(TESSARY_SUBAID "" CACHE STRING "Second identification value passed to the setup program")
set(TESSARY_SETUP_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 key that signs the setup program")
set(TESSARY_UI "" CACHE STRING "gtk, terminal or none; empty picks by display")
set(TESSARY_IO "sync" CACHE STRING "sync or uring")
# Build folders configured while uring was the default hold it only because
# of that: they move to the new default once.
if(NOT DEFINED CACHE{TESSARY_IO_DEFAULT_SYNC} AND EXISTS "${CMAKE_BINARY_DIR}/CMakeCache.txt"
   AND "$CACHE{TESSARY_IO}" STREQUAL "uring")
  set_property(CACHE TESSARY_IO PROPERTY VALUE sync)
endif()
set(TESSARY_IO_DEFAULT_SYNC ON CACHE INTERNAL "TESSARY_IO's default is sync")
set(TESSARY_LOG_LEVEL "warning" CACHE STRING "Level of the installer's log: warning, notice, information, debug or trace")
set(TESSARY_CA_FILE "" CACHE STRING "CA bundle for HTTPS; empty means the system's store")
set(TESSARY_TLS_INSECURE "0" CACHE STRING "1 turns HTTPS certificate verification off")
set(TESSARY_DOWNLOAD_SCHEME "http" CACHE STRING "http or https for the installer's fixed address")
set(TESSARY_DOWNLOAD_MIRRORS "" CACHE STRING "Further hosts[:port] serving the same paths, tried in order when the download host cannot be reached")
set(TESSARY_ADAPTIVE "0" CACHE STRING "1: the installer's download adapts to the network (helpers, slow connections replaced, connections reused)")
option(TESSARY_WITH_VERSION "Compile the program version into the executables" ON)
if(TESSARY_WITH_VERSION)
  set(TESSARY_VERSION_TEXT "${PROJECT_VERSION}")
else()
  set(TESSARY_VERSION_TEXT "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/CompiledSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/CompiledSettings.h @ONLY)
