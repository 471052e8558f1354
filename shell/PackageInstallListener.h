// What the setup program launcher tells the progress dialog.
#pragma once

namespace tessary {

class IPackageInstallListener {
public:
    virtual ~IPackageInstallListener() = default;
    /// The launcher is done; called on its own thread.
    virtual void OnInstallFinished() = 0;
};

}  // namespace tessary
