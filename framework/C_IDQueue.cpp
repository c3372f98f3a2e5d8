/*
 * Supplies only the default constructor; no shown code adds identifiers.
 */
#include "C_IDQueue.h"

CIDQueue::CIDQueue() = default;
