#include "T_SoundServerDevices.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

constexpr const char* kCardProperty = "alsa.card";

struct TMainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct TContextFree {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// What the callbacks fill in while the loop runs.
struct TAnswer {
    std::string Card;  // the property's text wanted
    TSoundServerDevices::TCardDevices Devices;
    int32_t Pending = 2;  // lists not yet complete
};

bool OnCard(pa_proplist* properties, const std::string& card) {
    const char* value = properties ? pa_proplist_gets(properties, kCardProperty) : nullptr;
    return value && card == value;
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* answer = static_cast<TAnswer*>(userdata);
    if (eol != 0) {
        --answer->Pending;
        return;
    }
    if (info && info->name && answer->Devices.Sink.empty() && OnCard(info->proplist, answer->Card))
        answer->Devices.Sink = info->name;
}

bool IsMonitor(const pa_source_info& info) {
    if (info.monitor_of_sink != PA_INVALID_INDEX) return true;
    const char* kind =
        info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_DEVICE_CLASS) : nullptr;
    return kind && std::string(kind) == "monitor";
}

void OnSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* answer = static_cast<TAnswer*>(userdata);
    if (eol != 0) {
        --answer->Pending;
        return;
    }
    if (info && info->name && answer->Devices.Source.empty() && !IsMonitor(*info) &&
        OnCard(info->proplist, answer->Card))
        answer->Devices.Source = info->name;
}

// One step of the loop, waiting no longer than until `end`; false when time is up or the
// loop failed.
bool Step(pa_mainloop* loop, std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
}

// Runs the loop until the context is ready; false when it failed or time ran out.
bool Connect(pa_mainloop* loop, pa_context* context, std::chrono::steady_clock::time_point end) {
    // No autospawn: a desktop without a server must not get one started by a query.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) return true;
        if (!PA_CONTEXT_IS_GOOD(state)) return false;
        if (!Step(loop, end)) return false;
    }
}

}  // namespace

TSoundServerDevices::TCardDevices TSoundServerDevices::ForCard(int32_t card,
                                                               std::chrono::milliseconds limit) {
    try {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_ptr<pa_mainloop, TMainloopFree> loop(pa_mainloop_new());
        if (!loop) return {};
        std::unique_ptr<pa_context, TContextFree> context(
            pa_context_new(pa_mainloop_get_api(loop.get()), "vidiv device pairing"));
        if (!context || !Connect(loop.get(), context.get(), end)) return {};
        TAnswer answer;
        answer.Card = std::to_string(card);
        pa_operation* sinks = pa_context_get_sink_info_list(context.get(), OnSink, &answer);
        pa_operation* sources = pa_context_get_source_info_list(context.get(), OnSource, &answer);
        if (!sinks) --answer.Pending;
        if (!sources) --answer.Pending;
        bool complete = true;
        while (answer.Pending > 0 && complete)
            complete =
                PA_CONTEXT_IS_GOOD(pa_context_get_state(context.get())) && Step(loop.get(), end);
        // Cancelled before the context goes, so that no callback reaches `answer` later.
        for (pa_operation* operation : {sinks, sources}) {
            if (!operation) continue;
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        // A half answer (time ran out between the lists) is no answer.
        return complete ? answer.Devices : TCardDevices{};
    } catch (...) {
        return {};
    }
}

std::string TSoundServerDevices::PcmName(const std::string& serverDevice) {
    if (serverDevice.empty()) return {};
    // The argument is parsed by ALSA's configuration reader: quote what would end it,
    // refuse what would leave the quotes.
    const bool unsafe = std::any_of(serverDevice.begin(), serverDevice.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (unsafe) return {};
    const bool plain = std::all_of(serverDevice.begin(), serverDevice.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string("._-:+@").find(c) != std::string::npos;
    });
    return "pulse:DEVICE=" + (plain ? serverDevice : "\"" + serverDevice + "\"");
}
