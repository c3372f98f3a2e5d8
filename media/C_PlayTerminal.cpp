#include "C_PlayTerminal.h"
