/*
 * Passes id 0 and false to the observable base.
 */
#include "C_DataLayer.h"

CDataLayer::CDataLayer() : CObservable(0, false) {}
