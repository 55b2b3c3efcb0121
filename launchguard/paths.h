// The fixed paths that the launch guard reads, checks and starts from.
#pragma once

// The configuration file that holds the permission policy.
constexpr char kConfigPath[] = "/etc/X11/launchguard.config";
// The symbolic link whose target text is the X server to execute.
constexpr char kServerLink[] = "/etc/X11/X";
// The directory the server starts in; a relative link target is resolved from here.
constexpr char kServerDir[] = "/etc/X11";
// The directory where the X server puts its local sockets.
constexpr char kSocketDir[] = "/tmp/.X11-unix";
