#include "C_RecTerminal.h"
