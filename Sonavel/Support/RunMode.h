#pragma once

namespace sonavel {

// Whether the process runs a command of the command line rather than the desktop app. The command
// line sets it for the length of a command; alerts and the processor, below it, read it and then
// post no notifications.
bool commandLineActive();
// Sets the flag and returns what it held, for the command line to put back when its command ends.
bool setCommandLineActive(bool active);

}  // namespace sonavel
