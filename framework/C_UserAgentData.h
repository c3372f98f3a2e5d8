// Kept for the factory's class table; nothing in the user agent fills it.
#pragma once

#include "C_Data.h"

class CUserAgentData : public CData {};
