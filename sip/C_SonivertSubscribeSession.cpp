/*
 * Builds the presence session whose NOTIFY bodies are always empty.
 */
#include "C_SonivertSubscribeSession.h"

CSonivertSubscribeSession::CSonivertSubscribeSession(int32_t id) : CSIPSubscribeSession(id) {}

CSonivertSubscribeSession::~CSonivertSubscribeSession() {
    DestroySession();
}
