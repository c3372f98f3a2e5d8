#include "C_Converter.h"

CConverter::CConverter() = default;
