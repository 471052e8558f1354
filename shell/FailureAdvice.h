// What the person at the screen reads when the installer stops without
// running anything: what happened and what to do, in plain words. Addresses,
// codes and the system's reasons go to the log only.
#pragma once

#include <cstdint>
#include <string>

namespace tessary::advice {

inline constexpr const char* kCannotReachServer =
    "Cannot reach the download server. Check the internet connection and run the installer "
    "again.";
inline constexpr const char* kServerRefused =
    "The download server cannot provide the setup program right now. Run the installer again "
    "later.";
inline constexpr const char* kCannotSave =
    "The setup program cannot be saved on this computer. Check the free disk space and run the "
    "installer again.";
inline constexpr const char* kInUse =
    "Another installer is downloading the same setup program. Wait for it to end, then run the "
    "installer again.";
inline constexpr const char* kServerNotTrusted =
    "The download server's identity cannot be confirmed, so nothing was downloaded. Check the "
    "computer's date and time and run the installer again.";
inline constexpr const char* kNoValidKey =
    "This installer has no valid key to check the setup program with, so nothing was "
    "downloaded. Get the installer again from its publisher.";
inline constexpr const char* kNoSignature =
    "The download server did not provide the setup program's signature, so nothing was "
    "downloaded. Run the installer again later.";
inline constexpr const char* kNotGenuine =
    "The downloaded setup program is not the one its publisher signed, so it was not run. Run "
    "the installer again later.";
inline constexpr const char* kCannotStart =
    "The setup program cannot be started on this computer. Make sure the installer's folder "
    "allows running programs, then run the installer again.";
inline constexpr const char* kInterrupted = "Interrupted: run the installer again to go on";

/// The advice for a download that ended with the result code `failure`.
std::string ForDownloadFailure(int32_t failure);

/// The advice for a data folder that cannot be used safely; `problem` says
/// which folder and why.
std::string ForUnsafeFolder(const std::string& problem);

}  // namespace tessary::advice
