// Passwords on the command line are visible to every user through ps and
// /proc for as long as the run lasts; once the arguments are read, the
// program overwrites its own copy of them, as curl does.
#pragma once

namespace tessaryget {

/// Overwrites with '*' the value of -u/--user (also inside a group of flags,
/// "-qu alice:PW" or "-qualice:PW") and the password of every address or
/// --proxy value with user-info ("http://user:PASSWORD@host/"), wherever the
/// option parser finds them. The arguments must have been copied first.
void BlankSecretArguments(int argc, char** argv);

}  // namespace tessaryget
