// The user agent wired as the headless program wires it (the main window's logic over the
// headless host, the device families of DeviceFamilies tried in their order, the USB monitor
// watched before Init), with the USB side scripted: HID devices that the test plugs in and
// pulls out, each reported by a monitor as udev would, and sound cards listed by name with
// scripted terminals behind them, so that the real family controllers link a scripted
// telephone. The network, transport and SIP commands are answered as in the logic's tests.
// Time is a hand-moved clock, advanced by the host's polling interval at every tick, at
// which the microphone of a running capture gives one frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "C_CuffiaMinkiaController.h"
#include "C_PlantronicsBlackWireController.h"
#include "C_YealinkController.h"
#include "T_HeadlessHost.h"
#include "T_SrvFormTestSupport.h"
#include "devices/T_ScriptedHid.h"
#include "devices/controller_test_support.h"

namespace headless_usb {

// The scripted HID devices with a monitor: plugging and pulling report to the logic's
// handler at once, as the udev monitor's thread would.
class TMonitoredHid : public hid_test::TScriptedHid {
public:
    class TMonitor : public IHidMonitor {
    public:
        explicit TMonitor(TMonitoredHid& owner) : Owner(owner) {}
        bool Start(THandler handler) override {
            std::lock_guard guard(Owner.HandlerLock);
            Owner.Handler = std::move(handler);
            return true;
        }
        void Stop() override {
            std::lock_guard guard(Owner.HandlerLock);
            Owner.Handler = nullptr;
        }
        TMonitoredHid& Owner;
    };

    std::unique_ptr<IHidMonitor> CreateMonitor() override {
        return std::make_unique<TMonitor>(*this);
    }

    void Plug(const std::string& name, const THidDeviceInfo& info) {
        AddDevice(name, info);
        Report(true, name, info);
    }
    // The node goes; the open handle's reads keep waiting, so that only the monitor's
    // report tells the logic (the reader's own failure is a test of the device).
    void Pull(const std::string& name, const THidDeviceInfo& info) {
        Unplug(name, false);
        Report(false, name, info);
    }
    bool IsWatched() {
        std::lock_guard guard(HandlerLock);
        return static_cast<bool>(Handler);
    }

private:
    void Report(bool arrived, const std::string& name, const THidDeviceInfo& info) {
        THidChange change;
        change.Arrived = arrived;
        change.Path = info.Path.empty() ? "/dev/hidraw-" + name : info.Path;
        change.VendorId = info.VendorId;
        change.ProductId = info.ProductId;
        IHidMonitor::THandler handler;
        {
            std::lock_guard guard(HandlerLock);
            handler = Handler;
        }
        if (handler) handler(change);
    }

    std::mutex HandlerLock;
    IHidMonitor::THandler Handler;
};

// A microphone that captures a frame when the rig says so, and lets the rig wait until the
// capture terminal has taken the frame (it queues the next buffer as it does): the
// terminal's thread may be slow to run on a busy machine, while the hand-moved clock is not.
class TMicrophone : public IRecDevice {
public:
    int Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
             TFailed onFailed) override {
        return Device.Open(deviceId, format, std::move(onDone), std::move(onFailed));
    }
    int AddBuffer(TWaveHeader& header) override {
        const int result = Device.AddBuffer(header);
        std::lock_guard guard(Lock);
        ++Added;
        Changed.notify_all();
        return result;
    }
    int Start() override { return Device.Start(); }
    int Reset() override { return Device.Reset(); }
    int Close() override { return Device.Close(); }
    bool IsOpen() const override { return Device.IsOpen(); }
    std::string ErrorText(int code) const override { return Device.ErrorText(code); }

    // One 20 ms frame, taken by the terminal before this returns; nothing while not capturing.
    void Speak() {
        int64_t before = 0;
        {
            std::lock_guard guard(Lock);
            before = Added;
        }
        if (!Device.Fill(0)) return;
        std::unique_lock lock(Lock);
        Changed.wait_for(lock, hid_test::kPatience, [&] { return Added > before; });
    }

private:
    controller_test::TFakeRecDevice Device;
    std::mutex Lock;
    std::condition_variable Changed;
    int64_t Added = 0;  // buffers queued by the terminal
};

// The sound cards the system lists, shared by every controller the rig makes, and the
// microphone of the capture terminal made last.
class TSoundCards {
public:
    std::unique_ptr<IRecDevice> NewMicrophone() {
        auto microphone = std::make_shared<TMicrophone>();
        {
            std::lock_guard guard(Lock);
            Microphone = microphone;
        }
        return std::make_unique<TSharedMicrophone>(microphone);
    }
    // One captured frame, if a capture is running: a call whose microphone stays silent
    // is taken for a locked device and ended.
    void Speak() {
        std::shared_ptr<TMicrophone> microphone;
        {
            std::lock_guard guard(Lock);
            microphone = Microphone;
        }
        if (microphone) microphone->Speak();
    }
    void Add(const std::string& name) {
        std::lock_guard guard(Lock);
        Names.push_back(name);
    }
    void Remove(const std::string& name) {
        std::lock_guard guard(Lock);
        std::erase(Names, name);
    }
    std::vector<std::string> List() {
        std::lock_guard guard(Lock);
        return Names;
    }

private:
    // The terminal's hold on the microphone, which the rig keeps speaking through.
    class TSharedMicrophone : public IRecDevice {
    public:
        explicit TSharedMicrophone(std::shared_ptr<TMicrophone> device)
            : Device(std::move(device)) {}
        int Open(int32_t deviceId, const TWaveFormat& format, TDataDone onDone,
                 TFailed onFailed) override {
            return Device->Open(deviceId, format, std::move(onDone), std::move(onFailed));
        }
        int AddBuffer(TWaveHeader& header) override { return Device->AddBuffer(header); }
        int Start() override { return Device->Start(); }
        int Reset() override { return Device->Reset(); }
        int Close() override { return Device->Close(); }
        bool IsOpen() const override { return Device->IsOpen(); }
        std::string ErrorText(int code) const override { return Device->ErrorText(code); }

    private:
        std::shared_ptr<TMicrophone> Device;
    };

    std::mutex Lock;
    std::vector<std::string> Names;
    std::shared_ptr<TMicrophone> Microphone;
};

// A controller of the real class whose sound devices are the listed cards, with scripted
// terminals and ringer in place of ALSA and canberra.
template <class TController>
class TListed : public TController {
public:
    template <class... TArgs>
    explicit TListed(TSoundCards& cards, TArgs&&... args)
        : TController(std::forward<TArgs>(args)...), Cards(cards) {}

protected:
    std::vector<std::string> ListDevices(CAudioController::TDirection) override {
        return Cards.List();
    }
    std::unique_ptr<IRinger> CreateRinger() override {
        return std::make_unique<controller_test::TFakeRinger>();
    }
    std::unique_ptr<CPlayTerminal> NewPlayTerminal(int32_t deviceId, bool) override {
        return std::make_unique<controller_test::TFakePlayTerminal>(deviceId);
    }
    std::unique_ptr<CRecAudioTerminal> NewRecTerminal(int32_t deviceId, bool) override {
        return std::make_unique<CRecAudioTerminal>(deviceId, false, Cards.NewMicrophone());
    }

private:
    TSoundCards& Cards;
};

// A HID controller on the listed cards: a scripted node has no USB parent in sysfs, so
// the card is found by its name, the fallback the system uses without one.
template <class TController>
class TListedHid : public TListed<TController> {
public:
    TListedHid(TSoundCards& cards, THidEnvironment environment)
        : TListed<TController>(cards, std::move(environment)) {}

protected:
    std::optional<int32_t> PairedDevice(CAudioController::TDirection) override {
        return std::nullopt;
    }
};

// A Yealink desk telephone: its HID telephony collection and its sound card.
struct TPhone {
    std::string Name = "phone";
    THidDeviceInfo Hid;
    std::string SoundCard = "Yealink USB-P1K, USB Audio";
    TPhone() {
        Hid.VendorId = 0x6993;
        Hid.ProductId = 0xB0A1;
        Hid.UsagePage = TUsbHidDevice::kTelephonyUsagePage;
        Hid.Path = "/dev/hidraw-phone";
    }
};

class TRig {
public:
    static constexpr const char* kOnboardCard = "HDA Intel PCH, ALC257 Analog";

    TRig() {
        SetTimeSource(&Time);
        WriteFile(Config.Path() + "VIDIV_config.ini", kTestConfig);
        Cards.Add(kOnboardCard);
    }
    ~TRig() {
        Logic.reset();
        SetTimeSource(nullptr);
        if (Out) std::fclose(Out);
    }
    TRig(const TRig&) = delete;
    TRig& operator=(const TRig&) = delete;

    // Starts the logic in the order the program does: families, USB watch, Init.
    void Start() {
        auto factory =
            std::make_unique<CUAFactory>(nullptr, Config.Path(), State.Path(), "/opt/vidiv/");
        factory->SetManualClock(true);
        Logic = std::make_unique<TTestLogic>(std::move(factory), &Host, std::vector<std::string>{});
        Logic->SetMonitorShown(true);
        std::vector<TAudioFamily> families = Logic->DeviceFamilies(&Hid);
        THidEnvironment environment;
        environment.Access = &Hid;
        environment.Poster = [this](std::function<void()> work) { Logic->Post(std::move(work)); };
        // The same families, texts and order; only the sound side of each is scripted.
        families.at(0).Create = [this, environment](const TAudioRequest&) {
            return std::unique_ptr<CAudioController>(
                std::make_unique<TListedHid<CYealinkController>>(Cards, environment));
        };
        families.at(1).Create = [this, environment](const TAudioRequest&) {
            return std::unique_ptr<CAudioController>(
                std::make_unique<TListedHid<CPlantronicsBlackWireController>>(Cards, environment));
        };
        families.at(2).Create = [this](const TAudioRequest& request) {
            auto controller = std::make_unique<TListed<CCuffiaMinkiaController>>(Cards);
            controller->SetDevices(request.PlayChoice, request.RecChoice, request.DefaultDevices);
            return std::unique_ptr<CAudioController>(std::move(controller));
        };
        Logic->SetAudioFamilies(std::move(families));
        Watching = Logic->WatchUsbDevices(Hid);
        Logic->Init(false);
    }

    // One tick of the polling timer as the headless program runs it, then the clock moves
    // on by the interval the logic asked for.
    void Tick() {
        Cards.Speak();
        const auto start = std::chrono::steady_clock::now();
        Logic->SystemPolling();
        WorkTime += std::chrono::steady_clock::now() - start;
        Host.WriteMonitorLines(Logic->TakeMonitorLines());
        const int32_t interval = Host.GetPollingInterval();
        Time.Advance(static_cast<uint32_t>(interval));
        ElapsedMilliseconds += interval;
    }
    // Ticks until `done` holds, at most `limit` ticks; whether it came to hold.
    template <class TDone>
    bool TickUntil(TDone done, int limit = 200) {
        for (int i = 0; i < limit && !done(); ++i)
            Tick();
        return done();
    }
    bool Running() { return Logic->GetSrvState() == SRV_RUNNING; }
    // Running on a controller of this class whose devices are connected.
    template <class TController>
    bool ConnectedOn() {
        auto* controller = dynamic_cast<TController*>(Logic->GetAudioController());
        return Running() && controller && controller->IsConnected();
    }

    void PlugPhone() {
        Cards.Add(Phone.SoundCard);
        Hid.Plug(Phone.Name, Phone.Hid);
    }
    void PullPhone() {
        Cards.Remove(Phone.SoundCard);
        Hid.Pull(Phone.Name, Phone.Hid);
    }

    // What the headless program printed so far.
    std::string Printed() {
        std::fflush(Out);
        std::string text;
        std::rewind(Out);
        char buffer[4096];
        size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, Out)) > 0)
            text.append(buffer, read);
        std::fseek(Out, 0, SEEK_END);
        return text;
    }

    TTempDir Config;
    TTempDir State;
    TManualTimeSource Time;
    TSoundCards Cards;
    TMonitoredHid Hid;
    TPhone Phone;
    std::FILE* Out = std::tmpfile();
    THeadlessHost Host{{}, Out};
    std::unique_ptr<TTestLogic> Logic;
    bool Watching = false;
    int64_t ElapsedMilliseconds = 0;  // on the hand-moved clock since the rig was made
    std::chrono::steady_clock::duration WorkTime{};  // spent inside the ticks, measured
};

}  // namespace headless_usb
