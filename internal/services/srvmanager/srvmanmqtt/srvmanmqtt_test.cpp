// The sync session and the request handlers, end to end through a real broker.
#include "srvmanager/srvmanmqtt/srvmanmqtt.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <thread>

#include "session_fixture.hpp"

namespace session_test {
namespace {

// Registered during static initialisation, because googletest must have an environment before
// RUN_ALL_TESTS starts. The framework takes ownership of the pointer and deletes it, so nothing
// here may free it.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Keeps order and duplicates, so an object reported twice makes the unordered comparisons below
// fail instead of being merged away. An entry with no "Path" throws from at() and fails the test.
std::vector<std::string> pathsIn(const json& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.at("Path").get<std::string>());
    return out;
}

// The JSON shape depends on the exception's type: a text error becomes a bare string, a system
// error an object with its message and status, and other exceptions an object with the text under
// "Error". The handler tests below meet the same shapes again in a reply's "Data".
TEST(FailureData, WritesEachKindOfFailureAsTheCloudExpects) {
    using srvmanmqtt::MqttService;
    EXPECT_EQ(MqttService::FailureData(
                  std::make_exception_ptr(zkcerror::TextError("Invalid Device Object /x"))),
              json("Invalid Device Object /x"));
    EXPECT_EQ(MqttService::FailureData(std::make_exception_ptr(zkcerror::SysError(-3, "halted"))),
              (json{{"Message", "halted"}, {"Status", -3}}));
    json other = MqttService::FailureData(std::make_exception_ptr(std::runtime_error("bad json")));
    EXPECT_TRUE(other.is_object());
    EXPECT_EQ(other.value("Error", ""), "bad json");
    // An int can be thrown but does not derive from std::exception, so this case needs a catch-all
    // and still has to give an object.
    EXPECT_TRUE(MqttService::FailureData(std::make_exception_ptr(42)).is_object());
}

TEST(MessageId, IsAFreshVersionFourUuid) {
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        std::string id = srvmanmqtt::NewMessageId();
        EXPECT_TRUE(IsUuid4(id)) << id;
        ids.insert(id);
    }
    // The set drops repeats, so one id drawn twice would leave 199 entries.
    EXPECT_EQ(ids.size(), 200u);
}

TEST_F(SessionTest, OnlineHandshakeAndFullSync) {
    StartService();
    EXPECT_TRUE(service->IsRunning());

    // Announcements go on, each with a fresh id, while the cloud answers
    // anything but exactly "online".
    size_t from = Send("/status/connection/done", cloudconsole::StatusMessage("a1", "Online"));
    Send("/status/connection/done", cloudconsole::StatusMessage("a2", "offline"));
    // The empty id accepts any message, since an announcement's id is fresh and cannot be known
    // beforehand. `from` limits the search to what arrived after the "Online" answer.
    ASSERT_TRUE(Reply("/status/connection", "", 5s, from));
    // Count() is read only after the previous announcement was found, so this one has to be a
    // later message and not the same one matched twice.
    ASSERT_TRUE(Reply("/status/connection", "", 5s, cloud->Count()));
    std::set<std::string> announced;
    for (const auto& r : cloud->Messages()) {
        if (r.topic != cloud->Topic("/status/connection")) continue;
        json b = Body(r);
        EXPECT_EQ(b.at("Status"), "online");
        EXPECT_TRUE(IsUuid4(b.at("MessageId"))) << r.body;
        announced.insert(b.at("MessageId"));
    }
    EXPECT_GE(announced.size(), 3u);
    // A timeout of zero looks only at what has already arrived. The two waits above gave the
    // service time to react to "Online" and "offline", so a sync wrongly started by either would
    // show here.
    EXPECT_FALSE(Reply("/cloud/sync/all", "", 0s));

    Received first = ConfirmOnline();
    json sync = Body(first);
    const std::string firstId = sync.at("MessageId");
    EXPECT_TRUE(IsUuid4(firstId));
    EXPECT_FALSE(announced.count(firstId));
    auto& dev = zkmdevice::GetDevice();
    // The states are copied before the objects are serialized below, so they show what the sync
    // itself left behind.
    auto states = States();
    EXPECT_THAT(pathsIn(sync.at("Objects")), UnorderedElementsAreArray(dev.GetAllPathObject()));
    for (const auto& o : sync.at("Objects")) {
        EXPECT_TRUE(o.at("Data").is_null());
        EXPECT_EQ(o.at("Prior"), 0);
        // The digest is the SHA-1 of the object's serialized text, worked out again here from the
        // live object. It therefore also checks that serializing the same object twice gives the
        // same text.
        EXPECT_EQ(o.at("Hash"), zkmdevice::Sha1Hex(dev.GetDeviceObject(o.at("Path"))->Serialize()));
    }
    for (const auto& [path, state] : states) EXPECT_EQ(state, zkmdevice::kSyncing) << path;

    // The confirmation ends the announcements.
    std::this_thread::sleep_for(600ms);
    // Adds the comparison's result, 0 or 1, for each message, which counts the announcements
    // received so far.
    auto count = [&] {
        size_t n = 0;
        for (const auto& r : cloud->Messages()) n += r.topic == cloud->Topic("/status/connection");
        return n;
    };
    // The base count is taken after the pause above, so that an announcement already on its way
    // when the confirmation was sent is not mistaken for a new one.
    const size_t settled = count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count(), settled);

    // Every "online" answer brings its own full sync.
    json second = Body(ConfirmOnline());
    EXPECT_TRUE(IsUuid4(second.at("MessageId")));
    EXPECT_NE(second.at("MessageId"), firstId);
}

TEST_F(SessionTest, SyncReportsDigestsAndMarksObjectsSyncing) {
    StartService();
    auto& dev = zkmdevice::GetDevice();
    // A path that is not registered: the others are reported and become
    // "syncing", the unknown one is named on the fail topic, no event.
    size_t from = Send("/device/sync", cloudconsole::PathMessage("some", {kFake1, "/nope"}));
    auto r = Reply("/cloud/sync", "some", 5s, from);
    ASSERT_TRUE(r);
    json objects = Body(*r).at("Objects");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("Path"), kFake1);
    EXPECT_TRUE(objects[0].at("Data").is_null());
    // The hash is taken over the compact text with sorted keys. Extra spaces or another key order
    // would change the digest although the data is equal.
    EXPECT_EQ(objects[0].at("Hash"), zkmdevice::Sha1Hex(R"({"Level":1,"Name":"one"})"));
    auto fail = Reply("/device/sync/fail", "some", 5s, from);
    ASSERT_TRUE(fail);
    json info = Body(*fail).at("Info");
    EXPECT_EQ(info.at("Message"), "Device Objects not found");
    EXPECT_EQ(info.at("Data"), json::array({"/nope"}));
    auto states = States();
    EXPECT_EQ(states[kFake1], zkmdevice::kSyncing);
    // An object left out of the request keeps its state, so a partial sync must not touch the
    // rest.
    EXPECT_EQ(states[kFake2], zkmdevice::kNoSync);
    // That no event comes can only be seen by giving a wrong one time to arrive. The count is zero
    // at first in any case.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Events::Get().Count(), 0u);

    // No path, an empty list, null, keys in another case: every object, on
    // "/cloud/sync" and not on the full-sync topic.
    struct Case {
        std::string body;
        std::string id;
    } all[] = {
        {R"({"MessageId":"no-path"})", "no-path"},
        {R"({"MessageId":"empty","Path":[]})", "empty"},
        {R"({"MessageId":"null","Path":null})", "null"},
        {R"({"messageid":"lower","path":[]})", "lower"},
    };
    for (const auto& c : all) {
        // `from` is taken anew for each case, so a reply to an earlier body cannot satisfy this
        // one.
        from = Send("/device/sync", c.body);
        // In the last case the id "lower" comes back although the key was written "messageid",
        // which shows that the lookup ignores case for the id as well as for the path.
        r = Reply("/cloud/sync", c.id, 5s, from);
        ASSERT_TRUE(r) << c.body;
        json b = Body(*r);
        EXPECT_THAT(pathsIn(b.at("Objects")), UnorderedElementsAreArray(dev.GetAllPathObject()));
        for (const auto& o : b.at("Objects")) EXPECT_TRUE(o.at("Data").is_null());
    }
    EXPECT_FALSE(Reply("/cloud/sync/all", "", 0s));
    for (const auto& [path, state] : States()) EXPECT_EQ(state, zkmdevice::kSyncing) << path;
}

TEST_F(SessionTest, GetReportsDataAndFailsTheKnownOnesWithAnUnknownPath) {
    StartService();
    // An unknown path does not stop the known ones from being sent: the data of kFake1 still goes
    // out, while "/nope" is named in a separate failure with the same id.
    size_t from = Send("/device/get", cloudconsole::PathMessage("g1", {kFake1, "/nope"}));
    auto put = Reply("/cloud/put", "g1", 5s, from);
    ASSERT_TRUE(put);
    json objects = Body(*put).at("Objects");
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].at("Path"), kFake1);
    EXPECT_EQ(objects[0].at("Data"), (json{{"Level", 1}, {"Name", "one"}}));
    EXPECT_EQ(objects[0].at("Hash"), zkmdevice::Sha1Hex(R"({"Level":1,"Name":"one"})"));
    // Keys sorted at every depth, numbers plain.
    EXPECT_THAT(put->body, HasSubstr(R"({"Data":{"Level":1,"Name":"one"},"Hash":")"));

    auto fail = Reply("/device/get/fail", "g1", 5s, from);
    ASSERT_TRUE(fail);
    json info = Body(*fail).at("Info");
    EXPECT_EQ(info.at("Message"), "Device Objects not found");
    EXPECT_EQ(info.at("Data"), json::array({"/nope"}));
    EXPECT_FALSE(info.at("Trace").get<std::string>().empty());
    // Its data was sent, yet kFake1 ends as "read failed", because one unknown path fails the
    // whole request. The event names kFake1 and not "/nope".
    EXPECT_EQ(States()[kFake1], zkmdevice::kReadFailed);
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kReadFailed, {kFake1}));

    // A get of everything marks everything "reading".
    from = Send("/device/get", cloudconsole::PathMessage("g2", {}));
    put = Reply("/cloud/put", "g2", 5s, from);
    ASSERT_TRUE(put);
    // Kept in a named variable because at() returns a reference into its owner, and before C++23 a
    // range-for does not keep an inner temporary alive. The loops over `marked` and `reset` below
    // rely on the same thing.
    const json everything = Body(*put);
    for (const auto& o : everything.at("Objects")) EXPECT_TRUE(o.at("Data").is_object());
    for (const auto& [path, state] : States()) EXPECT_EQ(state, zkmdevice::kReading) << path;
}

TEST_F(SessionTest, CloudAcknowledgementsFinishObjects) {
    auto& dev = zkmdevice::GetDevice();
    // Sets a mark other than 0, so that the reports below can tell a mark that was kept from one
    // that was reset.
    dev.SetPriorObjects({kFake1, kFake2}, 7);
    StartService();
    size_t from = Send("/device/sync", cloudconsole::PathMessage("s1", {kFake1, kFake2}));
    auto r = Reply("/cloud/sync", "s1", 5s, from);
    ASSERT_TRUE(r);
    const json marked = Body(*r);
    for (const auto& o : marked.at("Objects")) EXPECT_EQ(o.at("Prior"), 7);

    // Sync done: listed objects "synced"; an unknown path only in the event.
    Send("/cloud/sync/done", cloudconsole::PathMessage("d1", {kFake1, "/nope"}));
    // Messages are handled asynchronously, so the test waits for the event before it reads the
    // states.
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kSynced, {kFake1, "/nope"}));
    auto states = States();
    EXPECT_EQ(states[kFake1], zkmdevice::kSynced);
    EXPECT_EQ(states[kFake2], zkmdevice::kSyncing);

    // Put done: mark back to 0, "synced".
    Send("/cloud/put/done", cloudconsole::PathMessage("d2", {kFake2}));
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kSynced, {kFake2}));
    EXPECT_EQ(States()[kFake2], zkmdevice::kSynced);
    // The marks are read back through a second sync. kFake1 was only acknowledged by "sync done"
    // and still reports 7, while kFake2 had "put done" and reports 0. This sync also sets both
    // objects to "syncing" again, which is the state `before` records.
    from = Send("/device/sync", cloudconsole::PathMessage("s2", {kFake1, kFake2}));
    r = Reply("/cloud/sync", "s2", 5s, from);
    ASSERT_TRUE(r);
    const json reset = Body(*r);
    for (const auto& o : reset.at("Objects"))
        EXPECT_EQ(o.at("Prior"), o.at("Path") == kFake2 ? 0 : 7);

    // An empty list still sends the event and changes nothing.
    auto before = States();
    Send("/cloud/put/done", cloudconsole::PathMessage("d3", {}));
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kSynced, {}));
    EXPECT_EQ(States(), before);
}

TEST_F(SessionTest, PutWritesEachObjectInItsOwnStep) {
    // Makes one of the three objects below fail while it is written, in addition to the path that
    // is not registered, so both kinds of failure occur in one request.
    fake2->mode = FakeObject::RefuseUpdate;
    StartService();
    size_t from = Send(
        "/device/put",
        cloudconsole::DeviceMessage(
            "p1", {{kFake1, R"({"Name":"uno"})"}, {kFake2, R"({"Name":"dos"})"}, {"/nope", "{}"}}));
    auto done = Reply("/device/put/done", "p1", 5s, from);
    ASSERT_TRUE(done);
    EXPECT_EQ(Body(*done).at("Path"), json::array({kFake1}));
    // Three objects give three messages: one on the done topic with the single success, and one
    // failure for each of the other two. They are sent separately, so the first reply alone does
    // not mean the rest have arrived.
    ASSERT_TRUE(quorvan_testing::WaitFor([&] { return WithId("p1", from).size() == 3; }, 5s));
    std::map<std::string, json> failures;
    for (const auto& r : WithId("p1", from)) {
        if (r.topic != cloud->Topic("/device/put/done/fail")) continue;
        json info = Body(r).at("Info");
        ASSERT_EQ(info.at("Data").size(), 1u);
        // Keyed by path, so the checks do not depend on the order of the failures. Two failures
        // for the same path would merge and break the size check that follows.
        failures[info.at("Data")[0]] = info;
    }
    // Has to stop the test when it fails, because operator[] below would insert a null entry for a
    // missing path and at() would then throw.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[kFake2].at("Message"), "refused: " + kFake2);
    EXPECT_EQ(failures["/nope"].at("Message"), "Invalid Device Object /nope");
    for (const auto& [path, info] : failures) {
        // One trace entry, file:function[line], naming the put handler (a
        // function's argument list may hold commas of its own).
        const std::string trace = info.at("Trace");
        EXPECT_TRUE(std::regex_match(
            trace, std::regex(".*handlers\\.cpp:.*handleDevicePutMessage.*\\[[0-9]+\\]")))
            << trace;
        // Counts the endings of entries and not the commas. "a.cpp:f(x, y)[12]" gives 1, while
        // "a.cpp:f[1],b.cpp:g[2]" gives 2.
        const std::regex entryEnd("\\[[0-9]+\\](,|$)");
        EXPECT_EQ(std::distance(std::sregex_iterator(trace.begin(), trace.end(), entryEnd),
                                std::sregex_iterator()),
                  1)
            << trace;
    }

    auto states = States();
    EXPECT_EQ(states[kFake1], zkmdevice::kSynced);
    EXPECT_EQ(states[kFake2], zkmdevice::kWriteFailed);
    // The request carried only "Name", so "Level" keeping its 1 shows that a put merges into the
    // object and does not replace it.
    EXPECT_EQ(fake1->Serialize(), R"({"Level":1,"Name":"uno"})");
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kSynced, {kFake1}));
    // The failures are replied to one by one but share a single event. "/nope" appears there
    // although it has no state to change.
    EXPECT_TRUE(Events::Get().WaitFor(zkmdevice::kWriteFailed, {kFake2, "/nope"}));

    // Every object failing: nothing on the done topic; no object: nothing at all.
    from =
        Send("/device/put", cloudconsole::DeviceMessage("p2", {{kFake2, "{}"}, {"/nope", "{}"}}));
    Send("/device/put", R"({"MessageId":"p3","Objects":[]})");
    // WithId() looks at what has been received and does not wait, so Probe() comes first, before
    // the checks that nothing more was sent.
    Probe();
    auto p2 = WithId("p2", from);
    EXPECT_EQ(p2.size(), 2u);
    for (const auto& r : p2) EXPECT_EQ(r.topic, cloud->Topic("/device/put/done/fail"));
    EXPECT_TRUE(WithId("p3", from).empty());
}

TEST_F(SessionTest, UndecodableBodiesAreAnsweredAsUndefinedOrLogged) {
    StartService();
    // The two "typed" rows are valid JSON with a usable id but a value of the wrong type. The
    // whole decoding fails, so they too are answered under "Undefined".
    struct Case {
        std::string suffix, body;
        std::string replyOn;  // "" when only logged
    } cases[] = {
        {"/device/put", "not json", "/device/put/fail"},
        {"/cloud/sync/done", "{", "/device/put/fail"},
        {"/device/sync", "[1,", "/device/sync/fail"},
        {"/device/get", "", "/device/get/fail"},
        {"/device/get", R"({"MessageId":"typed","Path":5})", "/device/get/fail"},
        {"/device/put", R"({"MessageId":"typed","Objects":{}})", "/device/put/fail"},
        {"/status/connection/done", "nope", ""},
        {"/cloud/put/done", "[]x", ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // Every case is answered under the same id, so only `from` separates this case's reply
        // from the earlier ones.
        size_t from = Send(c.suffix, c.body);
        Probe();
        // Ends the capture begun above. Googletest allows one stdout capture at a time, so each
        // round has to close its own before any check can leave the loop.
        std::string out = ::testing::internal::GetCapturedStdout();
        auto replies = WithId("Undefined", from);
        if (c.replyOn.empty()) {
            EXPECT_TRUE(replies.empty()) << c.suffix;
            EXPECT_THAT(out, HasSubstr("MessageId: Undefined, Error: ")) << c.suffix;
            EXPECT_THAT(quorvan_testing::ReadFile(box->RootPath("/var/config/log/sys_error.log")),
                        HasSubstr("Error: MessageId: Undefined, Error: "));
            continue;
        }
        // Exactly one reply, checked fatally because replies[0] is read next.
        ASSERT_EQ(replies.size(), 1u) << c.suffix << " " << c.body;
        EXPECT_EQ(replies[0].topic, cloud->Topic(c.replyOn));
        json info = Body(replies[0]).at("Info");
        EXPECT_EQ(info.at("Message"), "MQTT Exception:");
        EXPECT_TRUE(info.at("Data").is_object()) << info;
        EXPECT_FALSE(info.at("Trace").get<std::string>().empty());
        // The id inside a badly typed body must not be used, even though it could be read.
        EXPECT_TRUE(WithId("typed", from).empty());
    }
}

TEST_F(SessionTest, FailuresInsideAHandlerAreReportedWithTheRequestsId) {
    StartService();
    fake2->mode = FakeObject::SerializeSysError;
    // This body decodes, so the failure arises later, when the object is read, and the reply can
    // carry the id "e1" where an undecodable body gets "Undefined".
    size_t from = Send("/device/get", cloudconsole::PathMessage("e1", {kFake2}));
    auto r = Reply("/device/get/fail", "e1", 5s, from);
    ASSERT_TRUE(r);
    json info = Body(*r).at("Info");
    EXPECT_EQ(info.at("Message"), "MQTT Exception:");
    // The system error keeps its message and status, in the form the FailureData test checks.
    EXPECT_EQ(info.at("Data"), (json{{"Message", "disk gone"}, {"Status", 5}}));

    fake2->mode = FakeObject::SerializeText;
    from = Send("/device/sync", cloudconsole::PathMessage("e2", {kFake2}));
    r = Reply("/device/sync/fail", "e2", 5s, from);
    ASSERT_TRUE(r);
    // A text error arrives as a bare string, so "Data" is not an object in every failure.
    EXPECT_EQ(Body(*r).at("Info").at("Data"), "cannot read " + kFake2);
    fake2->mode = FakeObject::Normal;
}

}  // namespace
}  // namespace session_test
