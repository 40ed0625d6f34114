/*
 * Tests the device layer around a WebRTC audio device module: description equality, a lister that
 * enumerates and selects devices by id, holders that start and stop recording or playout, and the
 * subsystem and factories that pick an audio layer and fall back to a silent synthetic device.
 * Most tests use a fake module that records each call it receives as a string, so expected call
 * order can be compared directly. ClearCalls separates setup calls from the step under test.
 */
#include "voice/audio/device/audio_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/task_queue/default_task_queue_factory.h"
#include "tests/support/log_capture.h"
#include "tests/voice/audio/capture_test_util.h"
#include "tests/voice/audio/device/fake_audio_device.h"
#include "voice/audio/device/audio_layer.h"

namespace corvane::media {
namespace {

using testing::FakeAudioDevice;
using Calls = std::vector<std::string>;

// Whether the exact call string appears anywhere in the list.
bool Has(const Calls& calls, const std::string& call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

TEST(DeviceDescriptionTest, EqualityComparesNameAndGuidOnly) {
  DeviceDescription a{};
  std::strcpy(a.name, "Mic");
  std::strcpy(a.guid, "g1");
  // A copy that differs only in index, which equality ignores; the guid change below does count.
  DeviceDescription b = a;
  b.index = 5;
  EXPECT_EQ(a, b);
  std::strcpy(b.guid, "g2");
  EXPECT_FALSE(a == b);

  // Facing and index differ, yet the two are expected to compare equal.
  VideoInputDeviceDescription front{}, back{};
  std::strcpy(front.name, "Camera");
  std::strcpy(back.name, "Camera");
  front.facing = 1;
  back.facing = 2;
  back.index = 1;
  EXPECT_EQ(std::vector<VideoInputDeviceDescription>{front},
            std::vector<VideoInputDeviceDescription>{back});
  // Lists of different length are unequal even when every element matches.
  EXPECT_NE((std::vector<DeviceDescription>{a}), (std::vector<DeviceDescription>{a, a}));
}

TEST(AdmDeviceListerTest, ListsAndSelects) {
  const std::string full(128, 'x');  // fills the field: no terminating NUL
  // Selection rules these cases fix: "default" picks index 0 without reading names. An id is
  // matched against every guid before any name, so entry 1 named "g1" loses to entry 0's guid.
  // Duplicate guids pick the first. Matches are exact, so a prefix selects nothing. A negative
  // count gives an empty list and no devices.
  struct Case {
    std::string name;
    int16_t count;
    std::vector<FakeAudioDevice::Entry> devices;
    std::string id;
    std::string selects;  // the expected selection call, or empty
  } cases[] = {
      {"negative count", -1, {}, "g1", ""},
      {"default without devices", 0, {}, "default", "SetRecordingDevice 0"},
      {"by guid", 2, {{"Mic A", "g1"}, {"Mic B", "g2"}}, "g2", "SetRecordingDevice 1"},
      {"by name", 2, {{"Mic A", "g1"}, {"Mic B", "g2"}}, "Mic B", "SetRecordingDevice 1"},
      {"guid before a later name", 2, {{"Mic A", "g1"}, {"g1", "g2"}}, "g1",
       "SetRecordingDevice 0"},
      {"duplicate guids", 2, {{"Mic A", "same"}, {"Mic B", "same"}}, "same",
       "SetRecordingDevice 0"},
      {"no match", 2, {{"Mic A", "g1"}, {"Mic B", "g2"}}, "Mic C", ""},
      {"prefix is no match", 1, {{"Mic A", "g1"}}, "Mic", ""},
      {"name filling its field", 1, {{full, "g1"}}, full, "SetRecordingDevice 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto adm = FakeAudioDevice::Create();
    adm->recordingCount = c.count;
    adm->devices = c.devices;
    AdmDeviceLister lister(adm.get());

    int answers = 0;
    // Both answers must arrive before the calls return, checked by the count below.
    lister.HasRecordingDevices([&](bool has) {
      ++answers;
      EXPECT_EQ(has, c.count > 0);
    });
    lister.GetRecordingDevices([&](AudioDeviceLister::DeviceList list) {
      ++answers;
      ASSERT_EQ(list.size(), static_cast<size_t>(std::max<int16_t>(c.count, 0)));
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].index, static_cast<int32_t>(i));
        EXPECT_EQ(list[i].Name(), c.devices[i].name);
        EXPECT_EQ(list[i].Guid(), c.devices[i].guid);
      }
    });
    EXPECT_EQ(answers, 2);  // synchronous, once each

    adm->ClearCalls();
    lister.SetRecordingDevice(c.id);
    Calls calls = adm->Calls();
    // rfind at position 0 is a prefix test that counts every SetRecordingDevice call whatever its
    // index, so a second selection would be caught.
    int selections = std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("SetRecordingDevice", 0) == 0;
    });
    EXPECT_EQ(selections, c.selects.empty() ? 0 : 1);
    if (!c.selects.empty()) {
      EXPECT_TRUE(Has(calls, c.selects));
    }
    if (c.id == "default") {
      EXPECT_EQ(calls, Calls{"SetRecordingDevice 0"});  // no names read
    }
  }
}

TEST(AdmDeviceListerTest, PlayoutUsesThePlayoutCalls) {
  auto adm = FakeAudioDevice::Create();
  adm->playoutCount = 2;
  adm->devices = {{"Speaker A", "s1"}, {"Speaker B", "s2"}};
  AdmDeviceLister lister(adm.get());
  lister.GetPlayoutDevices([](AudioDeviceLister::DeviceList list) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].Name(), "Speaker B");
  });
  adm->ClearCalls();
  lister.SetPlayoutDevice("Speaker B");
  // Selection by name reads the playout count and then names in order before selecting index 1;
  // recording calls are not used.
  EXPECT_EQ(adm->Calls(),
            (Calls{"PlayoutDevices", "PlayoutDeviceName 0", "PlayoutDeviceName 1",
                   "SetPlayoutDevice 1"}));
}

class AudioDeviceHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adm = FakeAudioDevice::Create();
    ASSERT_EQ(adm->Init(), 0);
    adm->ClearCalls();
  }
  rtc::scoped_refptr<FakeAudioDevice> adm;
};

TEST_F(AudioDeviceHolderTest, InputHolderCallOrder) {
  // Construction enables stereo, selects the device, asks whether stereo is available and then
  // sets stereo from the answer; the start sequence is checked only in mono.
  for (bool stereo : {false, true}) {
    SCOPED_TRACE(stereo);
    adm->stereoAvailable = stereo;
    AdmDeviceLister admLister(adm.get());
    {
      AudioInputDevice input("default", adm.get(), &admLister);
      EXPECT_EQ(input.guid(), "default");
      EXPECT_EQ(adm->Calls(),
                (Calls{"SetStereoRecording 1", "SetRecordingDevice 0",
                       "StereoRecordingIsAvailable",
                       std::string("SetStereoRecording ") + (stereo ? "1" : "0")}));
      adm->ClearCalls();
      input.Start();
      EXPECT_TRUE(adm->Recording());
      if (!stereo) {
        EXPECT_EQ(adm->Calls(), (Calls{"InitMicrophone", "InitRecording", "StartRecording"}));
      }
      adm->ClearCalls();
      // Start and Stop are expected to do nothing when the device is already in that state.
      input.Start();  // running: nothing
      EXPECT_EQ(adm->Calls(), Calls{});
      input.Stop();
      EXPECT_FALSE(adm->Recording());
      adm->ClearCalls();
      input.Stop();  // stopped: nothing
      EXPECT_EQ(adm->Calls(), Calls{});
      // Left recording so the destructor's stop can be seen below.
      input.Start();
      adm->ClearCalls();
    }
    EXPECT_EQ(adm->Calls(), Calls{"StopRecording"});  // the destructor stops
    EXPECT_FALSE(adm->Recording());
    adm->ClearCalls();
  }
}

TEST_F(AudioDeviceHolderTest, OutputHolderStartsAndStopsPlayout) {
  AdmDeviceLister admLister(adm.get());
  {
    // Construction is expected to select playout device 0 and end by setting mono playout.
    AudioOutputDevice output("synthetic-input", adm.get(), &admLister);
    Calls calls = adm->Calls();
    EXPECT_TRUE(Has(calls, "SetPlayoutDevice 0"));
    EXPECT_EQ(calls.back(), "SetStereoPlayout 0");
    adm->ClearCalls();
    output.Start();
    EXPECT_TRUE(adm->Playing());
    EXPECT_EQ(adm->Calls(), (Calls{"InitSpeaker", "InitPlayout", "StartPlayout"}));
    adm->ClearCalls();
    output.Start();
    EXPECT_EQ(adm->Calls(), Calls{});
  }
  // The destructor stops playout.
  EXPECT_FALSE(adm->Playing());
}

// A direction whose initialisation fails is never started (WebRTC's checks
// would fire), and the failure is logged.
TEST_F(AudioDeviceHolderTest, FailedInitNeverStarts) {
  corvane::testing::LogCapture log(rtc::LS_ERROR);
  adm->failInitRecording = true;
  adm->failInitPlayout = true;
  AdmDeviceLister admLister(adm.get());
  AudioInputDevice input("default", adm.get(), &admLister);
  AudioOutputDevice output("default", adm.get(), &admLister);
  adm->ClearCalls();
  input.Start();
  output.Start();
  Calls calls = adm->Calls();
  EXPECT_FALSE(Has(calls, "StartRecording"));
  EXPECT_FALSE(Has(calls, "StartPlayout"));
  EXPECT_TRUE(log.Contains("init recording failed"));
  EXPECT_TRUE(log.Contains("init playout failed"));
}

// The module is made only by CreateAudioDeviceModule. The hook is called once, with
// GetAudioLayerForDevice(false) and the factory passed in, and a lister appears alongside the
// module.
TEST(AudioSubsystemTest, CreatesTheModuleFromTheHook) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  auto fake = FakeAudioDevice::Create();
  std::vector<int32_t> layers;
  AudioSubsystem subsystem(AudioModeType::experimental,
                           [&](int32_t layer, webrtc::TaskQueueFactory* queues) {
                             layers.push_back(layer);
                             EXPECT_EQ(queues, taskQueues.get());
                             return rtc::scoped_refptr<webrtc::AudioDeviceModule>(fake);
                           });
  EXPECT_EQ(subsystem.GetMode(), AudioModeType::experimental);
  EXPECT_FALSE(subsystem.GetAudioDeviceModule());
  EXPECT_FALSE(subsystem.GetDeviceLister());
  subsystem.CreateAudioDeviceModule(taskQueues.get());
  EXPECT_EQ(layers, std::vector<int32_t>{GetAudioLayerForDevice(false)});
  EXPECT_EQ(subsystem.GetAudioLayer(), layers[0]);
  EXPECT_EQ(subsystem.GetAudioDeviceModule().get(), fake.get());
  ASSERT_TRUE(subsystem.GetDeviceLister());
}

// Whether the first recorded block of a clock-driven device is silent.
bool FirstBlockIsSilent(const rtc::scoped_refptr<webrtc::AudioDeviceModule>& adm) {
  // Waits for a recorded block, then terminates and unregisters before the local transport goes
  // away, and reports whether the latest block seen was all zeros.
  testing::RecordingTransport transport;
  EXPECT_EQ(adm->RegisterAudioCallback(&transport), 0);
  EXPECT_EQ(adm->Init(), 0);
  EXPECT_EQ(adm->InitRecording(), 0);
  EXPECT_EQ(adm->StartRecording(), 0);
  EXPECT_TRUE(testing::WaitFor([&] { return transport.Recorded() > 0; }));
  adm->Terminate();
  adm->RegisterAudioCallback(nullptr);
  return transport.lastAllZero;
}

// Layer 0 (no sound card here), a missing module and a failed one all end on
// the silent synthetic device, named in the log; the tone comes only from
// the hook that asks for it.
TEST(AudioSubsystemTest, FallbackDeviceIsSilentAndNamed) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  {
    corvane::testing::LogCapture log(rtc::LS_WARNING);
    // The default factory itself answers layer 0 with the synthetic device.
    auto layer0 = MakeDefaultAudioDeviceModuleFactory()(0, taskQueues.get());
    ASSERT_TRUE(layer0);
    EXPECT_TRUE(log.Contains("audio layer 0; using the silent synthetic device")) << log.Text();
    EXPECT_TRUE(FirstBlockIsSilent(layer0));
  }
  {
    corvane::testing::LogCapture log(rtc::LS_ERROR);
    // With this model string the subsystem asks the hook for layer 401, and the null answer forces
    // the fallback.
    AudioSubsystem subsystem(AudioModeType::standard,
                             [](int32_t, webrtc::TaskQueueFactory*) { return nullptr; },
                             "iPhone4,1");
    subsystem.CreateAudioDeviceModule(taskQueues.get());
    ASSERT_TRUE(subsystem.GetAudioDeviceModule());
    EXPECT_EQ(subsystem.GetAudioDeviceModule()->RecordingDevices(), 1);
    EXPECT_TRUE(log.Contains("No audio device module for audio layer 401; using the silent "
                             "synthetic device")) << log.Text();
    // The layer of the device in use, not of the one asked for.
    EXPECT_EQ(subsystem.GetAudioLayer(), 0);
    EXPECT_TRUE(FirstBlockIsSilent(subsystem.GetAudioDeviceModule()));
  }
  // The tone factory's device, unlike the fallback, records a non-zero first block.
  EXPECT_FALSE(FirstBlockIsSilent(MakeToneAudioDeviceFactory()(0, taskQueues.get())));
}

TEST(AudioSubsystemTest, DeviceModelChoosesTheLayer) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  // The model string decides the layer passed to the hook and reported afterwards: 401 for the
  // first model, 0 for the second.
  for (const auto& [model, layer] : {std::pair{"iPhone4,1", 401}, std::pair{"iPhone9,1", 0}}) {
    SCOPED_TRACE(model);
    std::vector<int32_t> asked;
    AudioSubsystem subsystem(AudioModeType::standard,
                             [&](int32_t chosen, webrtc::TaskQueueFactory*) {
                               asked.push_back(chosen);
                               return rtc::scoped_refptr<webrtc::AudioDeviceModule>(
                                   FakeAudioDevice::Create());
                             },
                             model);
    subsystem.CreateAudioDeviceModule(taskQueues.get());
    EXPECT_EQ(asked, std::vector<int32_t>{layer});
    EXPECT_EQ(subsystem.GetAudioLayer(), layer);
  }
}

TEST(AudioDeviceFactoryTest, DefaultFactoryByLayer) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  auto legacyDevice = FakeAudioDevice::Create();
  auto withLegacy = MakeDefaultAudioDeviceModuleFactory(
      [&](webrtc::TaskQueueFactory*) { return rtc::scoped_refptr<webrtc::AudioDeviceModule>(legacyDevice); });
  auto withoutLegacy = MakeDefaultAudioDeviceModuleFactory();

  // Layer 401 comes only from the legacy callback; without one the factory returns null.
  EXPECT_EQ(withLegacy(401, taskQueues.get()).get(), legacyDevice.get());
  EXPECT_FALSE(withoutLegacy(401, taskQueues.get()));
  auto synthetic = withoutLegacy(0, taskQueues.get());
  ASSERT_TRUE(synthetic);
  // The layer-0 synthetic device reports one recording device.
  EXPECT_EQ(synthetic->RecordingDevices(), 1);
  EXPECT_FALSE(withoutLegacy(1, taskQueues.get()));   // windowsWaveAudio: not in WebRTC
  EXPECT_FALSE(withoutLegacy(77, taskQueues.get()));  // unknown
  EXPECT_TRUE(withoutLegacy(8, taskQueues.get()));    // dummyAudio: WebRTC's own

  // The product's factory makes our legacy device for 401.
  auto product = MakeAudioDeviceModuleFactory()(401, taskQueues.get());
  ASSERT_TRUE(product);
  // Init and Terminate both succeed on the device from this factory.
  EXPECT_EQ(product->Init(), 0);
  EXPECT_EQ(product->Terminate(), 0);
}

}  // namespace
}  // namespace corvane::media
