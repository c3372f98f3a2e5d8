// A plain HTTP GET that returns the status and the whole body; no proxy, no
// credentials.
#pragma once

#include <string>

class THttpClient {
public:
    explicit THttpClient(long timeoutMs = 10000);

    // False when the request could not be made or the server answered with an error
    // status; `error` then says why.
    bool Get(const std::string& url, long& status, std::string& body, std::string& error);

private:
    long FTimeoutMs;
};
