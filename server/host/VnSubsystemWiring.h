// Connects the server's subsystems where one asks another: the dialogs behind every question,
// proxy resolution and proxy credentials behind the tunnels. Called once at process start.
#pragma once

void VnConnectSubsystems();
