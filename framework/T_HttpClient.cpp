/*
 * Performs one blocking HTTP or HTTPS GET per call with libcurl and gathers the body in memory up
 * to a fixed cap. The constructor runs libcurl's global setup once per process. Each Get builds
 * and frees its own easy handle, so calls share no connection state.
 */
#include "T_HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// A lookup answer is one short line; anything much larger is not one.
constexpr size_t kMaxBody = 64 * 1024;

size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error,
    // so a body over 64 KiB makes Get fail.
    if (body->size() + bytes > kMaxBody) return 0;
    body->append(data, bytes);
    return bytes;
}

}  // namespace

THttpClient::THttpClient(long timeoutMs) : FTimeoutMs(timeoutMs) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool THttpClient::Get(const std::string& url, long& status, std::string& body, std::string& error) {
    status = 0;
    body.clear();
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        error = "cannot create the HTTP client";
        return false;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // An empty proxy string turns off proxy use, including any proxy taken from the environment.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its timeouts, which matters when several threads make
    // requests.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, FTimeoutMs);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode result = curl_easy_perform(curl.get());
    // Read even after a failure; the status stays 0 when no response arrived.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        error = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
        return false;
    }
    if (status >= 400) {
        error = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}
