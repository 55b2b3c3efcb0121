#include "driver/process_state.h"

const char *updateDir = nullptr;
char applyToDir[kPathBufferSize];
bool isBackgroundUpdate = false;
bool isReplaceRequest = false;
bool isOsUpdate = false;
bool updateSucceeded = false;
