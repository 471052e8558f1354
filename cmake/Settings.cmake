# Compiled defaults of the run-time settings; each can be overridden by the
# environment variable of the same name (see README).
set(TESSARY_DOWNLOAD_HOST "downloads.tessary.example" CACHE STRING "Host[:port] of the fixed download address")
set(TESSARY_DATA_DIR "" CACHE STRING "Data folder override; empty means the platform's folder")
set(TESSARY_FTP_PASSWORD "tessary@installer.example" CACHE STRING "Password of anonymous FTP logins")
set(TESSARY_AID "0" CACHE STRING "Identification value passed to the setup program")
set(TESSARY_SUBAID "" CACHE STRING "Second identification value passed to the setup program")
set(TESSARY_SETUP_PUBLIC_KEY "" CACHE STRING "Base64 Ed25519 key that signs the setup program")
set(TESSARY_UI "" CACHE STRING "gtk, terminal or none; empty picks by display")
set(TESSARY_IO "uring" CACHE STRING "uring or sync")
option(TESSARY_WITH_VERSION "Compile the program version into the executables" ON)
if(TESSARY_WITH_VERSION)
  set(TESSARY_VERSION_TEXT "${PROJECT_VERSION}")
else()
  set(TESSARY_VERSION_TEXT "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/CompiledSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/CompiledSettings.h @ONLY)
