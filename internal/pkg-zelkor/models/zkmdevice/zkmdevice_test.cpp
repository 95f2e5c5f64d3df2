#include "models/zkmdevice/zkmdevice.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "components/zkcerror/zkcerror.hpp"

namespace {

using zkcser::Json;
using zkcser::JsonSerDes;
using zkmdevice::Device;
using zkmdevice::DeviceObject;

// Records every call made on it, in order, into a shared log.
class FakeObject : public DeviceObject {
  public:
    // The log is not owned and must outlive the object; with none given, calls go unrecorded.
    FakeObject(std::string path, std::vector<std::string>* log = nullptr)
        : path_(std::move(path)), log_(log) {}

    void Deserialize(const std::string&) override { note("Deserialize"); }
    std::string GetObjectPath() const override {
        note("GetObjectPath");
        return path_;
    }
    void IsValid() const override {
        // Noted before the possible throw, so a failing step still appears in the log.
        note("IsValid");
        if (invalid) throw zkcerror::TextError("Invalid Name");
    }
    bool Load() override {
        note("Load");
        // Differs from returning false: a throw ends the registration, while false lets the
        // initialiser run.
        if (loadFails) throw std::runtime_error("flash unreadable");
        return loads;
    }
    void Save() override {
        note("Save");
        if (saveFails) throw std::runtime_error("disk full");
    }
    // Leaves no log entry, unlike the other methods.
    std::string Serialize() const override {
        if (serializeFails) throw std::runtime_error("cannot encode");
        return text;
    }
    void Update(const Json&) override { note("Update"); }

    // By default the object loads and is valid. Tests change the flags after construction, before
    // the step concerned runs.
    bool loads = true, invalid = false, loadFails = false, saveFails = false,
         serializeFails = false;
    // Real JSON, so the object can also be serialised with its data.
    std::string text = R"({"Name":"x"})";

  private:
    // Const so that the const methods can call it; the log is changed through the pointer, which
    // constness does not prevent.
    void note(const char* what) const {
        if (log_) log_->push_back(what);
    }
    std::string path_;
    std::vector<std::string>* log_;
};

std::shared_ptr<FakeObject> fake(const std::string& path, std::vector<std::string>* log = nullptr) {
    return std::make_shared<FakeObject>(path, log);
}

// The expected lists show that the initialiser and Save run only when Load returned false and an
// initialiser was given, and that the path is asked for last.
TEST(RegisterDeviceObject, StepsRunInOrder) {
    struct Case {
        const char* name;
        bool loads;
        bool withInit;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"nothing stored, initialiser",
         false,
         true,
         {"Load", "init", "Save", "IsValid", "GetObjectPath"}},
        {"nothing stored, no initialiser", false, false, {"Load", "IsValid", "GetObjectPath"}},
        {"loaded, initialiser unused", true, true, {"Load", "IsValid", "GetObjectPath"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> log;
        Device dev;
        auto obj = fake("/device/x", &log);
        obj->loads = c.loads;
        zkmdevice::Initialiser init;
        // Otherwise init stays an empty function, which registration treats as no initialiser. The
        // added "init" entry shows where it ran among the object's own calls.
        if (c.withInit) init = [&log](DeviceObject&) { log.push_back("init"); };
        dev.RegisterDeviceObject(obj, init);
        EXPECT_EQ(log, c.calls) << c.name;
        // Compares pointers: the registry keeps the very object it was given, not a copy.
        EXPECT_EQ(dev.GetDeviceObject("/device/x"), obj) << c.name;
        EXPECT_EQ(dev.GetAllSyncObject().at("/device/x"), zkmdevice::kNoSync);
    }
}

// Each round registers a good object, then tries a second one under the same path that fails at
// one chosen step.
TEST(RegisterDeviceObject, AFailingStepLeavesTheRegistryUnchanged) {
    enum Fail { kLoad, kInit, kSave, kValid };
    for (Fail f : {kLoad, kInit, kSave, kValid}) {
        Device dev;
        auto old = fake("/device/x");
        dev.RegisterDeviceObject(old);
        // A state other than the initial one, so an entry that had been reset would be noticed
        // below.
        dev.SetSyncStateObjects({"/device/x"}, zkmdevice::kSynced);

        auto obj = fake("/device/x");
        // Without this the initialiser and Save would be passed over and could not fail.
        obj->loads = false;
        obj->loadFails = f == kLoad;
        obj->saveFails = f == kSave;
        obj->invalid = f == kValid;
        auto init = [f](DeviceObject&) {
            if (f == kInit) throw zkcerror::SysError{1, "no credentials"};
        };
        // Failures reach the caller with their own type, so the expected type depends on the step.
        if (f == kValid) {
            EXPECT_THROW(dev.RegisterDeviceObject(obj, init), zkcerror::TextError);
        } else if (f == kInit) {
            EXPECT_THROW(dev.RegisterDeviceObject(obj, init), zkcerror::SysError);
        } else {
            EXPECT_THROW(dev.RegisterDeviceObject(obj, init), std::runtime_error);
        }
        EXPECT_EQ(dev.GetDeviceObject("/device/x"), old) << f;
        EXPECT_EQ(dev.GetAllSyncObject().at("/device/x"), zkmdevice::kSynced) << f;
        EXPECT_EQ(dev.GetAllPathObject().size(), 1u);
    }
    Device dev;
    // A null object is refused before anything is called on it.
    EXPECT_THROW(dev.RegisterDeviceObject(nullptr), zkcerror::TextError);
    EXPECT_TRUE(dev.GetAllPathObject().empty());
}

TEST(RegisterDeviceObject, ReplacingAnObjectResetsStateAndMark) {
    Device dev;
    dev.RegisterDeviceObject(fake("/device/info"));
    dev.SetSyncStateObjects({"/device/info"}, zkmdevice::kSynced);
    dev.SetPriorObjects({"/device/info"}, 9);
    auto second = fake("/device/info");
    dev.RegisterDeviceObject(second);
    EXPECT_EQ(dev.GetDeviceObject("/device/info"), second);
    EXPECT_EQ(dev.GetAllSyncObject().at("/device/info"), zkmdevice::kNoSync);
    // The mark is read back through a payload, which copies it from the registry entry.
    auto s = dev.SerializeObjects({"/device/info"}, false);
    ASSERT_EQ(s.payloads.size(), 1u);
    EXPECT_EQ(s.payloads[0].Prior, 0);
    EXPECT_EQ(dev.GetAllPathObject(), std::vector<std::string>{"/device/info"});
}

TEST(Device, UnknownPathsAreRefusedOnLookupAndSkippedOnUpdate) {
    Device dev;
    dev.RegisterDeviceObject(fake("/device/info"));
    try {
        dev.GetDeviceObject("/device/nope");
        FAIL();
    } catch (const zkcerror::TextError& e) {
        EXPECT_STREQ(e.what(), "Invalid Device Object /device/nope");
    }
    // The unknown path comes first, so the check fails if the update stops there instead of
    // skipping it.
    dev.SetPriorObjects({"/device/nope", "/device/info"}, -4);
    dev.SetSyncStateObjects({"/device/nope", "/device/info"}, zkmdevice::kWriting);
    // Comparing the whole map also shows that no entry was created for the unknown path.
    EXPECT_EQ(dev.GetAllSyncObject(),
              (std::map<std::string, zkmdevice::SyncState>{{"/device/info", "writing"}}));
    // An empty list selects every object, here the only one.
    EXPECT_EQ(dev.SerializeObjects({}, false).payloads.at(0).Prior, -4);

    // The state map is a copy.
    auto states = dev.GetAllSyncObject();
    states["/device/info"] = "synced";
    EXPECT_EQ(dev.GetAllSyncObject().at("/device/info"), "writing");
}

TEST(Device, FinishedOnlyWhenEveryObjectIsInAFinishedState) {
    Device dev;
    // With no objects there is nothing left to wait for.
    EXPECT_TRUE(dev.HasFinishedToSyncObjects());
    dev.RegisterDeviceObject(fake("/a"));
    dev.RegisterDeviceObject(fake("/b"));
    // Written out instead of taken from the constants, so a change to a constant's text shows up
    // here.
    const std::string states[] = {"no sync", "syncing",     "reading",     "writing",
                                  "synced",  "read failed", "write failed"};
    for (const auto& a : states) {
        // Seven states for each of two objects make 49 pairs. Only the 3 x 3 = 9 pairs of finished
        // states may report true.
        for (const auto& b : states) {
            dev.SetSyncStateObjects({"/a"}, a);
            dev.SetSyncStateObjects({"/b"}, b);
            auto finished = [](const std::string& s) {
                return s == "synced" || s == "read failed" || s == "write failed";
            };
            EXPECT_EQ(dev.HasFinishedToSyncObjects(), finished(a) && finished(b)) << a << "/" << b;
        }
    }
}

class SerializeObjectsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        info = fake("/device/info");
        // Not JSON, which is fine for a digest but makes decoding fail when the data is asked for.
        info->text = "abc";
        wlan = fake("/device/wlan2g");
        wlan->text = R"({"SSID":"home","Channel":6})";
        dev.RegisterDeviceObject(info);
        dev.RegisterDeviceObject(wlan);
        dev.RegisterDeviceObject(fake("/broker/config"));
    }
    // Callers may not rely on the payload order, so the found paths are sorted before they are
    // compared.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    Device dev;
    // Shared with the registry, so a test can change an object's text or flags after it was
    // registered.
    std::shared_ptr<FakeObject> info, wlan;
};

TEST_F(SerializeObjectsTest, WantedListsAndTheirErrorReports) {
    struct Case {
        std::vector<std::string> paths;
        std::vector<std::string> found;  // sorted
        // Lists what is left of the request, in its order and with repeats: "/z",
        // "/device/wlan2g", "/a", "/z" loses only the known path and leaves "/z", "/a", "/z". No
        // value means no report is expected.
        std::optional<Json> notFound;    // Data of the error report
    };
    const Case cases[] = {
        {{}, {"/broker/config", "/device/info", "/device/wlan2g"}, std::nullopt},
        {{"/device/info"}, {"/device/info"}, std::nullopt},
        {{"/device/info", "/device/nope"}, {"/device/info"}, Json{"/device/nope"}},
        {{"/device/info", "/device/info"}, {"/device/info"}, Json{"/device/info"}},
        {{"/z", "/device/wlan2g", "/a", "/z"}, {"/device/wlan2g"}, Json{"/z", "/a", "/z"}},
        {{"/only", "/unknown"}, {}, Json{"/only", "/unknown"}},
        {{"/DEVICE/INFO"}, {}, Json{"/DEVICE/INFO"}},
    };
    for (const auto& c : cases) {
        auto s = dev.SerializeObjects(c.paths, false);
        EXPECT_EQ(sorted(s.found), c.found);
        // The loop below indexes both lists with one counter.
        ASSERT_EQ(s.payloads.size(), s.found.size());
        for (size_t i = 0; i < s.found.size(); ++i) {
            EXPECT_EQ(s.payloads[i].Path, s.found[i]);
            EXPECT_TRUE(s.payloads[i].Data.is_null());
        }
        EXPECT_EQ(s.error.has_value(), c.notFound.has_value());
        // Both must be present before either is read; a mismatch has already been reported by the
        // line above.
        if (s.error && c.notFound) {
            EXPECT_EQ(s.error->Message, "Device Objects not found");
            EXPECT_EQ(s.error->Data, *c.notFound);
        }
    }
}

TEST_F(SerializeObjectsTest, ErrorTraceIsOneEntryNamingThisOperation) {
    auto s = dev.SerializeObjects({"/nope"}, false);
    ASSERT_TRUE(s.error);
    const std::string& t = s.error->Trace;
    // "file:function[line]", the function fully qualified and nothing else.
    EXPECT_NE(t.find("zkmdevice.cpp:zkmdevice::Device::SerializeObjects["), std::string::npos) << t;
    // A comma would separate a second entry.
    EXPECT_EQ(t.find(','), std::string::npos) << t;
    // Matches a bracketed number that is followed by a comma or the end of the text, so the number
    // of matches is the number of entries.
    std::regex entryEnd(R"(\[\d+\](,|$))");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(t.begin(), t.end(), entryEnd), std::sregex_iterator()),
        1)
        << t;
    // The line number must be above zero, without leading zeros, and close the text.
    EXPECT_TRUE(std::regex_search(t, std::regex(R"(\[[1-9]\d*\]$)"))) << t;
}

TEST_F(SerializeObjectsTest, DigestsAndData) {
    auto s = dev.SerializeObjects({"/device/info"}, false);
    ASSERT_EQ(s.payloads.size(), 1u);
    EXPECT_EQ(s.payloads[0].Hash, "a9993e364706816aba3e25717850c26c9cd0d89d");  // SHA-1("abc")
    s = dev.SerializeObjects({"/device/wlan2g"}, true);
    ASSERT_EQ(s.payloads.size(), 1u);
    // The digest is taken from the text as the object gives it, with SSID before Channel, not from
    // a decoded and rewritten form.
    EXPECT_EQ(s.payloads[0].Hash, zkmdevice::Sha1Hex(wlan->text));
    EXPECT_EQ(s.payloads[0].Data, (Json{{"Channel", 6.0}, {"SSID", "home"}}));
    // Data is the object's own text, decoded: text that is no JSON is a fault.
    EXPECT_THROW(dev.SerializeObjects({"/device/info"}, true), zkcser::SyntaxError);

    // The digest follows the text: same text, same digest; changed text, new one.
    const std::string before = dev.SerializeObjects({"/device/wlan2g"}, false).payloads[0].Hash;
    EXPECT_EQ(dev.SerializeObjects({"/device/wlan2g"}, false).payloads[0].Hash, before);
    // Two objects with the same text get the same digest, so the path plays no part in it.
    info->text = wlan->text;
    EXPECT_EQ(dev.SerializeObjects({"/device/info"}, false).payloads[0].Hash, before);
    // Only the channel digit differs, and the new text is picked up without registering the object
    // again.
    wlan->text = R"({"SSID":"home","Channel":7})";
    EXPECT_NE(dev.SerializeObjects({"/device/wlan2g"}, false).payloads[0].Hash, before);
    EXPECT_EQ(zkmdevice::Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_F(SerializeObjectsTest, AFailingSerializeGoesToTheCaller) {
    wlan->serializeFails = true;
    // An empty list reaches every object, the failing one included, and its exception is not
    // turned into an error report.
    EXPECT_THROW(dev.SerializeObjects({}, false), std::runtime_error);
    // Objects that are not asked for are never serialised, so the faulty one does no harm here.
    EXPECT_NO_THROW(dev.SerializeObjects({"/device/info"}, false));
}

TEST(Records, CanonicalFormOfTheCloudMessages) {
    zkmdevice::DeviceMessage dm{"m-1", std::vector<zkmdevice::DeviceObjectPayload>{
                                           {"h", "/device/info", 2, Json{{"b", 1}, {"a", "<"}}}}};
    EXPECT_EQ(JsonSerDes::Serialize(dm),
              R"({"MessageId":"m-1","Objects":[{"Data":{"a":"\u003c","b":1},"Hash":"h",)"
              R"("Path":"/device/info","Prior":2}]})");
    // An absent path list is written as null and an empty one as [], so the receiver can tell them
    // apart.
    EXPECT_EQ(JsonSerDes::Serialize(zkmdevice::PathMessage{"m-2", std::nullopt}),
              R"({"MessageId":"m-2","Path":null})");
    EXPECT_EQ(JsonSerDes::Serialize(zkmdevice::PathMessage{"m-3", std::vector<std::string>{}}),
              R"({"MessageId":"m-3","Path":[]})");
    EXPECT_EQ(JsonSerDes::Serialize(zkmdevice::ErrorMessage{
                  "m-4", {"Device Objects not found", Json{"/x"}, "f.cpp:g[1]"}}),
              R"({"Info":{"Data":["/x"],"Message":"Device Objects not found",)"
              R"("Trace":"f.cpp:g[1]"},"MessageId":"m-4"})");
    EXPECT_EQ(JsonSerDes::Serialize(zkmdevice::StatusMessage{"m-5", "online"}),
              R"({"MessageId":"m-5","Status":"online"})");

    zkmdevice::DeviceMessage in;
    // The key "messageId" fills MessageId although its case differs, and the missing Hash is
    // accepted.
    JsonSerDes::Deserialize(
        R"({"messageId":"c-1","Objects":[{"Path":"/device/wlan2g","Prior":1,"Data":{"SSID":"n"}}]})",
        in);
    EXPECT_EQ(in.MessageId, "c-1");
    // Stops here if the list is absent or has another length, because the checks below read its
    // first element.
    ASSERT_TRUE(in.Objects && in.Objects->size() == 1);
    EXPECT_EQ((*in.Objects)[0].Data, (Json{{"SSID", "n"}}));
    EXPECT_EQ((*in.Objects)[0].Prior, 1);
}

// Two calls must give the same address, which a registry returned by value or built anew would
// not.
TEST(GetDevice, IsOneRegistryForTheProcess) {
    EXPECT_EQ(&zkmdevice::GetDevice(), &zkmdevice::GetDevice());
}

}  // namespace
