// The notification channel endpoints over a fake channel store and a fake notifier: the viewer's
// and the administrator's scopes, every refusal with its status and text, the label cut, and no
// bot token in any answer.
#include "internal/hub/web/notify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/hub/web/fixture_for_test.h"
#include "internal/platform/times.h"

namespace telvora::hub::web {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;
using ::testing::HasSubstr;
using testing::kAdmin;
using testing::kViewer;
using ::testing::Not;

// Both have the shape the handlers accept. The stored channels carry kToken, so a test that types
// kOtherToken can tell which of the two was used.
const std::string kToken = "123456789:AAH-fake_token_for_tests_only_0123456";
const std::string kOtherToken = "987654321:BBH-another_token_for_tests_0123456";
// The validators' messages are copied here in full, so a change in their wording has to be made in
// both places.
constexpr std::string_view kBadTokenText =
    "token inválido: tiene la forma 123456789:AA… (copialo entero de @BotFather)";
constexpr std::string_view kBadTargetText =
    "chat_id inválido: es un número (los grupos empiezan con -100…) o el @nombre de un CANAL — a "
    "una persona no se le puede escribir por @usuario; usá «detectar chat»";

// Channels by id; each call records its arguments, and store_error fails every call.
class FakeNotifyStore final : public NotifyStore {
public:
    // An empty tenant lists all channels, which is how the administrator sees everything. The map
    // is ordered by id, so c-acme comes before c-beta in each answer.
    platform::Result<std::vector<pgstore::ChannelConfig>> ListChannels(
        const platform::Context&, std::string_view tenant_id) override {
        // The call is logged before store_error is looked at, so a test can check the arguments of
        // a failed call too. An empty tenant leaves a trailing space in the entry.
        calls.push_back("ListChannels " + std::string(tenant_id));
        if (store_error) {
            return *store_error;
        }
        std::vector<pgstore::ChannelConfig> listed;
        for (const auto& [id, channel] : channels) {
            if (tenant_id.empty() || channel.TenantID == tenant_id) {
                listed.push_back(channel);
            }
        }
        return listed;
    }
    platform::Result<std::optional<pgstore::ChannelConfig>> Channel(const platform::Context&,
                                                                    std::string_view tenant_id,
                                                                    std::string_view id) override {
        calls.push_back("Channel " + std::string(tenant_id) + " " + std::string(id));
        if (store_error) {
            return *store_error;
        }
        auto found = channels.find(std::string(id));
        // A channel of another tenant looks the same as a missing one: an empty optional, not an
        // error. An empty tenant skips the check.
        if (found == channels.end() ||
            (!tenant_id.empty() && found->second.TenantID != tenant_id)) {
            return std::optional<pgstore::ChannelConfig>();
        }
        return std::optional(found->second);
    }
    // Answers as the real store does: the token left out, id and creation time on insert.
    platform::Result<pgstore::ChannelConfig> SaveChannel(
        const platform::Context&, const pgstore::ChannelConfig& channel) override {
        calls.push_back("SaveChannel " + channel.TenantID + " " + channel.ID);
        // Keeps the record exactly as the handler built it, token included, and does so even when
        // the call then fails. An empty saved therefore means that the handler stopped before the
        // store.
        saved = channel;
        if (store_error) {
            return *store_error;
        }
        pgstore::ChannelConfig answer = channel;
        // An empty ID marks an insert. On an update the ID stays and the creation time is left as
        // it came in. The channels map is not changed in either case, so a later list does not
        // show what was saved.
        if (answer.ID.empty()) {
            answer.ID = "c-new";
            answer.CreatedAt = platform::TimeFromUnix(1'767'225'600);
        }
        // The flag puts the token into the returned record, to show that the JSON writer leaves it
        // out without the store's help.
        if (leak_secret_on_save) {
            answer.Secret = channel.Secret;
        } else {
            answer.Secret.clear();
        }
        answer.TargetHint = answer.Target;
        return answer;
    }
    platform::Result<bool> DeleteChannel(const platform::Context&,
                                         std::string_view tenant_id,
                                         std::string_view id) override {
        calls.push_back("DeleteChannel " + std::string(tenant_id) + " " + std::string(id));
        if (store_error) {
            return *store_error;
        }
        auto found = channels.find(std::string(id));
        // Unlike Channel, an empty tenant matches nothing here unless the channel's own is empty.
        // The administrator's delete therefore has to find out the channel's tenant first.
        if (found == channels.end() || found->second.TenantID != tenant_id) {
            return false;
        }
        channels.erase(found);
        return true;
    }
    platform::Status RecordDelivery(const platform::Context&,
                                    std::string_view,
                                    std::string_view,
                                    platform::Time,
                                    std::string_view) override {
        // Nothing is kept, because no test here looks at delivery records.
        return {};
    }

    // The stored channels, keyed by their ID. Tests add to the map or clear it directly.
    std::map<std::string, pgstore::ChannelConfig> channels;
    // One entry per call, the method name and its arguments separated by single spaces. An empty
    // argument shows up as two spaces in a row or one at the end.
    std::vector<std::string> calls;
    // The last record given to SaveChannel. It is not cleared between requests, so a test that
    // expects no save has to reset it first.
    std::optional<pgstore::ChannelConfig> saved;
    std::optional<platform::Error> store_error;
    bool leak_secret_on_save = false;
};

class FakeNotifyService final : public alerts::NotifyService {
public:
    // Records the channel before it answers, so a refused send still counts as tried. The refusal
    // text comes from send_error.
    platform::Status SendTest(const platform::Context&,
                              const pgstore::ChannelConfig& channel) override {
        tested.push_back(channel);
        if (send_error) {
            return platform::Error::New(*send_error);
        }
        return {};
    }
    platform::Result<chat::Discovery> Discover(const platform::Context&,
                                               std::string_view token) override {
        // The token is copied, because the string_view may not outlive the request.
        discovered.emplace_back(token);
        if (discover_error) {
            return platform::Error::New(*discover_error);
        }
        return discovery;
    }

    // The channels handed over for a test message. They keep their token, since sending needs it.
    std::vector<pgstore::ChannelConfig> tested;
    // The tokens passed to Discover, in order. Its size tells whether a request got as far as the
    // notifier.
    std::vector<std::string> discovered;
    std::optional<std::string> send_error;
    std::optional<std::string> discover_error;
    // What a successful Discover returns; tests fill it in before the request.
    chat::Discovery discovery;
};

// A complete, enabled Telegram channel with the token set, so that an answer that let the token
// slip through would be noticed.
pgstore::ChannelConfig channel(std::string id, std::string tenant_id, std::string tenant) {
    pgstore::ChannelConfig made;
    made.ID = std::move(id);
    made.TenantID = std::move(tenant_id);
    made.Tenant = std::move(tenant);
    made.Kind = "telegram";
    made.Target = "-1001234567890";
    made.TargetHint = made.Target;
    made.Secret = kToken;
    made.AlarmOn = "any";
    made.Enabled = true;
    made.CreatedAt = platform::TimeFromUnix(1'767'225'600);
    return made;
}

class NotifyApiTest : public ApiTest {
protected:
    NotifyApiTest() {
        // The dashboard gets pointers, not copies, so a change a test makes to either fake takes
        // effect on the next request.
        dashboard_.SetNotifications(&channels_, &notifier_);
        // The viewer belongs to t-acme, which makes c-acme its own channel and c-beta the foreign
        // one.
        channels_.channels["c-acme"] = channel("c-acme", "t-acme", "acme");
        channels_.channels["c-beta"] = channel("c-beta", "t-beta", "beta");
    }

    // Every answer of a test goes through here, so none may carry a token.
    platform::http::Response send(const pgstore::User& user,
                                  std::string method,
                                  std::string target,
                                  std::string body = {}) {
        // The third check also forbids the key name \"secret\", so a leak is caught even if the
        // value were empty or cut short. Texts that contain the word in lower case cannot be used
        // in answers checked here.
        auto response = call(user, std::move(method), std::move(target), std::move(body));
        EXPECT_THAT(response.Body(), Not(HasSubstr(kToken)));
        EXPECT_THAT(response.Body(), Not(HasSubstr(kOtherToken)));
        EXPECT_THAT(response.Body(), Not(HasSubstr("secret")));
        return response;
    }

    FakeNotifyStore channels_;
    FakeNotifyService notifier_;
};

// Built on ApiTest and not on NotifyApiTest, whose constructor would switch notifications on.
TEST_F(ApiTest, NotificationEndpointsAnswer501WhenNotificationsAreOff) {
    // The 501 comes before the method check, so even DELETE on the test path, which would
    // otherwise be a 405, says that notifications are off.
    for (const char* path : {"/api/notify", "/api/notify/test?id=c1", "/api/notify/discover"}) {
        for (const char* method : {"GET", "POST", "DELETE"}) {
            const auto answer = call(kViewer, method, path, "{}");
            EXPECT_EQ(answer.Status(), 501) << method << " " << path;
            EXPECT_EQ(answer.Body(), "avisos no configurados en este central\n");
            EXPECT_EQ(answer.Header("Content-Type"), "text/plain; charset=utf-8");
        }
    }

    // The channel list without a notifier still works; test and discovery need one.
    FakeNotifyStore channels;
    // Listing needs just the store, so one pointer is enough for it. The other two endpoints check
    // both pointers.
    dashboard_.SetNotifications(&channels, nullptr);
    EXPECT_EQ(call(kAdmin, "GET", "/api/notify").Status(), 200);
    EXPECT_EQ(call(kAdmin, "POST", "/api/notify/test?id=c1").Status(), 501);
    EXPECT_EQ(call(kAdmin, "POST", "/api/notify/discover", "{}").Status(), 501);
}

TEST_F(NotifyApiTest, OtherMethodsGet405WithAnEmptyBody) {
    // /api/notify takes GET, POST and DELETE, while the test and discovery paths take POST alone.
    // The ids given here are real, so the 405 is due to the method and not to a missing channel.
    for (const auto& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"PUT", "/api/notify"},
                                                          {"PATCH", "/api/notify"},
                                                          {"GET", "/api/notify/test?id=c-acme"},
                                                          {"DELETE", "/api/notify/test?id=c-acme"},
                                                          {"GET", "/api/notify/discover"}}) {
        const auto answer = send(kAdmin, method, path);
        EXPECT_EQ(answer.Status(), 405) << method << " " << path;
        EXPECT_EQ(answer.Body(), "");
    }
    // Neither a test message nor a discovery may happen on a refused method.
    EXPECT_TRUE(notifier_.tested.empty());
    EXPECT_TRUE(notifier_.discovered.empty());
}

TEST_F(NotifyApiTest, ListIsScopedToTheViewerAndOptionalForTheAdministrator) {
    // A viewer's tenant_id is ignored.
    const auto viewer = send(kViewer, "GET", "/api/notify?tenant_id=t-beta");
    EXPECT_EQ(viewer.Status(), 200);
    // The tenant comes from the session, not from the query.
    EXPECT_EQ(channels_.calls.back(), "ListChannels t-acme");
    EXPECT_THAT(viewer.Body(),
                ::testing::StartsWith(R"({"admin":false,"channels":[{"id":"c-acme")"));
    EXPECT_THAT(viewer.Body(), Not(HasSubstr("c-beta")));

    const auto all = send(kAdmin, "GET", "/api/notify");
    // The space at the end is the empty tenant, meaning all tenants.
    EXPECT_EQ(channels_.calls.back(), "ListChannels ");
    EXPECT_THAT(all.Body(), ::testing::StartsWith(R"({"admin":true,"channels":[)"));
    EXPECT_THAT(all.Body(), HasSubstr("c-acme"));
    EXPECT_THAT(all.Body(), HasSubstr("c-beta"));

    // %20 is decoded to a space and then trimmed, so the administrator's filter is plain t-beta.
    send(kAdmin, "GET", "/api/notify?tenant_id=%20t-beta%20");
    EXPECT_EQ(channels_.calls.back(), "ListChannels t-beta");

    channels_.channels.clear();
    // An empty list is written as [] so that the client can loop over it without a null check.
    EXPECT_EQ(send(kViewer, "GET", "/api/notify").Body(), "{\"admin\":false,\"channels\":[]}\n");

    channels_.store_error = platform::Error::New("pgstore: conexión: se cayó");
    const auto failed = send(kViewer, "GET", "/api/notify");
    EXPECT_EQ(failed.Status(), 500);
    EXPECT_EQ(failed.Body(), "pgstore: conexión: se cayó\n");
}

// Compares the whole text and not just parts of it, so a new, missing or moved key fails the test.
TEST_F(NotifyApiTest, ChannelJSONHasTheFixedKeysInOrderAndNeverTheToken) {
    const platform::Time created = platform::TimeFromUnix(1'767'225'600);
    pgstore::ChannelConfig full = channel("c1", "t-acme", "acme");
    full.Label = "Guardia <NOC>";
    full.AlarmOn = "down";
    full.Enabled = false;
    full.LastOK = created + 1h;
    full.LastError = "HTTP 403: Forbidden";
    full.LastErrorAt = created + 2h;

    platform::JsonWriter writer;
    // The writer is called directly, without the dashboard, so the output is one bare object with
    // no newline. Its keys keep the order in which they are written.
    WriteChannelJSON(writer, full);
    EXPECT_EQ(writer.str(),
              R"({"id":"c1","tenant_id":"t-acme","tenant":"acme","kind":"telegram",)"
              R"("target":"-1001234567890","label":"Guardia \u003cNOC\u003e","alarm_on":"down",)"
              R"("enabled":false,"target_hint":"-1001234567890","created_at":")" +
                  platform::FormatRFC3339(created) + R"(","last_ok":")" +
                  platform::FormatRFC3339(created + 1h) +
                  R"(","last_error":"HTTP 403: Forbidden","last_error_at":")" +
                  platform::FormatRFC3339(created + 2h) + "\"}");

    // The optional keys go when empty; created_at always stays.
    pgstore::ChannelConfig bare;
    // The one value set on an otherwise empty record, and it must leave no trace in the output.
    bare.Secret = kToken;
    platform::JsonWriter bare_writer;
    WriteChannelJSON(bare_writer, bare);
    EXPECT_EQ(bare_writer.str(),
              R"({"id":"","kind":"","target":"","alarm_on":"","enabled":false,"created_at":")" +
                  platform::FormatRFC3339(platform::Time{}) + "\"}");

    // A token that cannot be decrypted is what the channel shows as its error.
    pgstore::ChannelConfig unreadable = channel("c2", "t-acme", "acme");
    unreadable.Secret.clear();
    // SecretError takes the place of LastError, which is empty here, so the text below can only
    // have come from the token's error.
    unreadable.SecretError = "no pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?";
    platform::JsonWriter unreadable_writer;
    WriteChannelJSON(unreadable_writer, unreadable);
    EXPECT_THAT(
        unreadable_writer.str(),
        HasSubstr(R"("last_error":"no pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?")"));
}

// The JSON error answer with text.
std::string errorBody(std::string_view text) {
    // For the answers that come as JSON. Bad bodies, missing ids and store errors are answered as
    // plain text instead.
    return R"({"error":)" + platform::JsonQuote(text) + "}\n";
}

// One refused save: who asks, what is sent and what comes back.
struct SaveCase {
    std::string name;
    // Points to one of the shared test users, which outlive the case.
    const pgstore::User* user;
    std::string body;
    int status;
    std::string answer;  // the whole body for refusals; empty when 200
};

TEST_F(NotifyApiTest, SaveRefusesBadInputWithThePartsTexts) {
    // The cases follow the order of the handler's checks: the body, then the tenant, the kind, the
    // target and the token. Each one has valid values for the checks before its own, so the
    // expected text shows which check refused it. The label of 65536 bytes fills the 64 KiB limit
    // alone, and the rest of the body pushes it over.
    const std::vector<SaveCase> cases = {
        {"not json", &kViewer, "{", 400, "body inválido\n"},
        {"array", &kViewer, "[]", 400, "body inválido\n"},
        {"enabled as text", &kViewer,
         R"({"target":"-100","secret":")" + kToken + R"(","enabled":"no"})", 400,
         "body inválido\n"},
        {"over 64 KiB", &kViewer,
         R"({"target":"-100","secret":")" + kToken + R"(","label":")" + std::string(65536, 'a') +
             "\"}",
         400, "body inválido\n"},
        {"administrator without tenant", &kAdmin,
         R"({"tenant_id":"  ","target":"-100","secret":")" + kToken + "\"}", 400,
         errorBody("elegí un cliente")},
        {"other kind", &kViewer, R"({"kind":"slack","target":"-100","secret":")" + kToken + "\"}",
         400, errorBody("tipo de canal no soportado: slack (solo Telegram)")},
        {"kind in capitals", &kViewer,
         R"({"kind":"Telegram","target":"-100","secret":")" + kToken + "\"}", 400,
         errorBody("tipo de canal no soportado: Telegram (solo Telegram)")},
        {"create without target", &kViewer, R"({"secret":")" + kToken + "\"}", 400,
         errorBody("falta el chat_id de Telegram")},
        {"create with a user name", &kViewer, R"({"target":"@ana","secret":")" + kToken + "\"}",
         400, errorBody(kBadTargetText)},
        {"create without token", &kViewer, R"({"target":"-100"})", 400, errorBody(kBadTokenText)},
        {"update with a bad token", &kViewer, R"({"id":"c-acme","secret":"123:abc"})", 400,
         errorBody(kBadTokenText)},
        {"update with a bad target", &kViewer, R"({"id":"c-acme","target":"grupo"})", 400,
         errorBody(kBadTargetText)},
    };
    for (const SaveCase& test : cases) {
        // Without the reset a record from an earlier case could pass for a save made by this one.
        channels_.saved.reset();
        const auto answer = send(*test.user, "POST", "/api/notify", test.body);
        EXPECT_EQ(answer.Status(), test.status) << test.name;
        EXPECT_EQ(answer.Body(), test.answer) << test.name;
        EXPECT_FALSE(channels_.saved.has_value()) << test.name;
    }
}

TEST_F(NotifyApiTest, CreateTrimsCutsAndScopesTheChannel) {
    // A viewer's tenant_id is ignored; a label of 100 two-byte characters keeps its first 80.
    std::string label;
    // Each ñ takes two bytes in UTF-8, so the label is 200 bytes long and its first 80 characters
    // are 160 bytes.
    for (int i = 0; i < 100; ++i) {
        label += "ñ";
    }
    const auto created =
        send(kViewer, "POST", "/api/notify",
             R"({"tenant_id":"t-beta","kind":" ","target":" -1001234567890 ",)"
             R"("secret":"  )" +
                 kToken + R"(\n","label":"  )" + label + R"(","alarm_on":"down"})");
    // Stops the test here on a refusal, since the lines below read the saved record. The body is
    // printed because it holds the reason.
    ASSERT_EQ(created.Status(), 200) << created.Body();
    ASSERT_TRUE(channels_.saved);
    // A reference into the fake, not a copy. The next save overwrites what it shows, so it is read
    // before the administrator's request below.
    const pgstore::ChannelConfig& saved = *channels_.saved;
    // The empty ID is what tells the store to insert.
    EXPECT_EQ(saved.ID, "");
    EXPECT_EQ(saved.TenantID, "t-acme");
    // The kind was a single space, which trims to nothing and then falls back to telegram.
    EXPECT_EQ(saved.Kind, "telegram");
    EXPECT_EQ(saved.Target, "-1001234567890");
    EXPECT_EQ(saved.Secret, kToken);
    // Cut by characters, not bytes: a limit of 80 bytes would have kept only 40 of them.
    EXPECT_EQ(saved.Label, label.substr(0, 160));
    EXPECT_EQ(saved.AlarmOn, "down");
    // The body has no enabled key, and absent means on.
    EXPECT_TRUE(saved.Enabled);
    EXPECT_EQ(created.Header("Content-Type"), "application/json; charset=utf-8");
    // The id is the one the store gave. There is no tenant key between tenant_id and kind, because
    // the handler fills in the tenant's id but not its name.
    EXPECT_THAT(created.Body(),
                ::testing::StartsWith(R"({"id":"c-new","tenant_id":"t-acme","kind":"telegram",)"));

    // The administrator names the tenant; an @channel name is a valid target.
    const auto by_admin = send(kAdmin, "POST", "/api/notify",
                               R"({"tenant_id":" t-beta ","target":"@alertas_noc","secret":")" +
                                   kToken + R"(","enabled":false})");
    ASSERT_EQ(by_admin.Status(), 200) << by_admin.Body();
    EXPECT_EQ(channels_.saved->TenantID, "t-beta");
    EXPECT_FALSE(channels_.saved->Enabled);

    // Even a store that handed the token back would not get it into the answer.
    channels_.leak_secret_on_save = true;
    // The search for the token is done inside send. The status only shows that the channel was
    // really written into an answer.
    EXPECT_EQ(
        send(kViewer, "POST", "/api/notify", R"({"target":"-100","secret":")" + kToken + "\"}")
            .Status(),
        200);
}

TEST_F(NotifyApiTest, UpdateNeedsNeitherTargetNorToken) {
    // The web client's on/off switch.
    const auto toggled =
        send(kViewer, "POST", "/api/notify",
             R"({"id":"c-acme","kind":"telegram","alarm_on":"any","enabled":false})");
    ASSERT_EQ(toggled.Status(), 200) << toggled.Body();
    // The ID is passed on, so the store updates instead of inserting.
    EXPECT_EQ(channels_.calls.back(), "SaveChannel t-acme c-acme");
    // The handler does not fill the gaps from the stored channel. It hands over empty texts and
    // leaves it to the store to keep the old values.
    EXPECT_EQ(channels_.saved->Target, "");
    EXPECT_EQ(channels_.saved->Secret, "");
    EXPECT_EQ(channels_.saved->Label, "");
    EXPECT_FALSE(channels_.saved->Enabled);

    // A viewer updating another tenant's channel: the store's scope refuses it.
    channels_.store_error = pgstore::ErrChannelNotFound;
    // The fake does not check who owns the channel on a save, so the refusal is set by hand
    // through store_error.
    const auto foreign =
        send(kViewer, "POST", "/api/notify", R"({"id":"c-beta","tenant_id":"t-beta"})");
    EXPECT_EQ(foreign.Status(), 500);
    EXPECT_EQ(foreign.Body(), "pgstore: canal no encontrado\n");
    // The t-beta in the body has been replaced by the viewer's own tenant, so the store is asked
    // for c-beta within t-acme.
    EXPECT_EQ(channels_.calls.back(), "SaveChannel t-acme c-beta");
}

TEST_F(NotifyApiTest, DeleteScopesByTheUserOrTheChannelsOwnTenant) {
    // An id of blanks is empty once trimmed and is refused like a missing one.
    EXPECT_EQ(send(kViewer, "DELETE", "/api/notify?id=%20").Body(), "falta id\n");
    EXPECT_EQ(send(kViewer, "DELETE", "/api/notify").Status(), 400);

    // A viewer deleting another tenant's channel finds nothing in its scope.
    const auto foreign = send(kViewer, "DELETE", "/api/notify?id=c-beta");
    EXPECT_EQ(foreign.Status(), 404);
    EXPECT_EQ(foreign.Body(), "");
    // A viewer's delete goes straight to the store with its own tenant, without reading the
    // channel first.
    EXPECT_EQ(channels_.calls.back(), "DeleteChannel t-acme c-beta");
    // The foreign channel must still be there: a 404 alone would not prove that nothing was
    // deleted.
    EXPECT_TRUE(channels_.channels.contains("c-beta"));

    const auto own = send(kViewer, "DELETE", "/api/notify?id=c-acme");
    EXPECT_EQ(own.Status(), 200);
    EXPECT_EQ(own.Body(), "{\"ok\":true}\n");

    // The administrator's delete reads the channel first to learn its tenant.
    channels_.calls.clear();
    EXPECT_EQ(send(kAdmin, "DELETE", "/api/notify?id=c-beta").Status(), 200);
    // The two spaces in the first entry are the empty tenant of the lookup across all tenants. The
    // second entry carries the tenant found there.
    EXPECT_EQ(channels_.calls,
              (std::vector<std::string>{"Channel  c-beta", "DeleteChannel t-beta c-beta"}));
    // The channel is gone by now, so the lookup finds nothing and the handler answers 404 without
    // trying to delete.
    const auto gone = send(kAdmin, "DELETE", "/api/notify?id=c-beta");
    EXPECT_EQ(gone.Status(), 404);
    EXPECT_EQ(gone.Body(), "");

    channels_.store_error = platform::Error::New("pgstore: conexión: se cayó");
    // For the administrator the lookup is the first call to fail, and its text goes out with the
    // 500.
    const auto failed = send(kAdmin, "DELETE", "/api/notify?id=c-x");
    EXPECT_EQ(failed.Status(), 500);
    EXPECT_EQ(failed.Body(), "pgstore: conexión: se cayó\n");
}

TEST_F(NotifyApiTest, TestSendsToAChannelInScopeAndReportsTelegramsRefusalInside200) {
    // The missing id is refused before the store is asked.
    EXPECT_EQ(send(kViewer, "POST", "/api/notify/test").Body(), "falta id\n");

    const auto foreign = send(kViewer, "POST", "/api/notify/test?id=c-beta");
    EXPECT_EQ(foreign.Status(), 404);
    EXPECT_EQ(foreign.Body(), "");
    EXPECT_EQ(channels_.calls.back(), "Channel t-acme c-beta");
    // No message may go to a chat of another tenant.
    EXPECT_TRUE(notifier_.tested.empty());

    // The first id counts; the notifier gets the stored channel with its token.
    const auto sent = send(kViewer, "POST", "/api/notify/test?id=%20c-acme&id=c-beta");
    EXPECT_EQ(sent.Status(), 200);
    EXPECT_EQ(sent.Body(), "{\"ok\":true}\n");
    // Stops here if nothing was sent, since the next lines read the first element.
    ASSERT_EQ(notifier_.tested.size(), 1u);
    EXPECT_EQ(notifier_.tested[0].ID, "c-acme");
    EXPECT_EQ(notifier_.tested[0].Secret, kToken);

    notifier_.send_error = "el bot fue expulsado del chat — HTTP 403: Forbidden: bot was kicked";
    const auto refused = send(kAdmin, "POST", "/api/notify/test?id=c-beta");
    // The request itself worked, so the status stays 200 and the refusal is found in ok and error.
    EXPECT_EQ(refused.Status(), 200);
    // The handler sets ok first, yet error comes first in the text: the keys of this kind of
    // answer come out in alphabetical order.
    EXPECT_EQ(refused.Body(),
              R"({"error":"el bot fue expulsado del chat — HTTP 403: Forbidden: bot was kicked",)"
              R"("ok":false})"
              "\n");
    // The administrator's tenant is empty, hence the two spaces, and so it reaches a channel of
    // any tenant.
    EXPECT_EQ(channels_.calls.back(), "Channel  c-beta");

    channels_.store_error = platform::Error::New("pgstore: conexión: se cayó");
    // A failure of the store, unlike a refusal by Telegram, is a failed request.
    EXPECT_EQ(send(kAdmin, "POST", "/api/notify/test?id=c-beta").Status(), 500);
}

TEST_F(NotifyApiTest, DiscoverUsesTheGivenOrTheStoredToken) {
    notifier_.discovery = {.Me = {.ID = 4242, .Username = "noc_bot", .Name = "NOC <bot>"},
                           .Chats = {{.ID = "-1001", .Title = "Guardia", .Type = "supergroup"},
                                     {.ID = "77", .Title = "Ana", .Type = "private"}}};
    const auto found =
        send(kViewer, "POST", "/api/notify/discover", R"({"secret":"  )" + kOtherToken + " \"}");
    EXPECT_EQ(found.Status(), 200);
    // The outer keys are sorted, but those inside bot and chats keep the order they are written
    // in. The bot's id is a number, while the chat ids are strings.
    EXPECT_EQ(found.Body(),
              R"({"bot":{"id":4242,"username":"noc_bot","name":"NOC \u003cbot\u003e"},)"
              R"("chats":[{"id":"-1001","title":"Guardia","type":"supergroup"},)"
              R"({"id":"77","title":"Ana","type":"private"}],"ok":true})"
              "\n");
    // The token from the body, without its blanks, and not the one stored for c-acme.
    EXPECT_EQ(notifier_.discovered.back(), kOtherToken);

    // No secret: the stored channel's token, read in the user's scope.
    notifier_.discovery = {.Me = {.ID = 1, .Username = "b", .Name = "b"}, .Chats = {}};
    const auto stored = send(kViewer, "POST", "/api/notify/discover", R"({"id":"c-acme"})");
    // A bot that nobody has written to still gives ok, with an empty array.
    EXPECT_THAT(stored.Body(), HasSubstr(R"("chats":[],"ok":true})"));
    EXPECT_EQ(notifier_.discovered.back(), kToken);
    const auto foreign = send(kViewer, "POST", "/api/notify/discover", R"({"id":"c-beta"})");
    // A foreign id is a 404 and not a refusal inside a 200, the same as for a missing channel.
    EXPECT_EQ(foreign.Status(), 404);
    EXPECT_EQ(foreign.Body(), "");

    // Neither, or a malformed token: the token's message inside a 200.
    const size_t calls = notifier_.discovered.size();
    // A body of null is read like an empty object. With no token and no id there is nothing to
    // look up, so the empty token goes to the validator and fails there.
    for (const char* body : {"{}", "null", R"({"secret":"123:abc"})"}) {
        const auto refused = send(kViewer, "POST", "/api/notify/discover", body);
        EXPECT_EQ(refused.Status(), 200) << body;
        EXPECT_EQ(refused.Body(),
                  R"({"error":")" + std::string(kBadTokenText) + "\",\"ok\":false}\n")
            << body;
    }
    // The count has not moved, so none of the malformed tokens reached the notifier.
    EXPECT_EQ(notifier_.discovered.size(), calls);

    notifier_.discover_error = "HTTP 401: Unauthorized";
    // The token is well formed but refused further on, so the text comes from the notifier and
    // still arrives inside a 200.
    EXPECT_EQ(send(kAdmin, "POST", "/api/notify/discover", R"({"id":"c-beta"})").Body(),
              "{\"error\":\"HTTP 401: Unauthorized\",\"ok\":false}\n");

    // A wrong type, text that is not JSON, and a body over the limit. The last one has a good
    // token, but its padding of 4096 spaces alone fills the 4 KiB allowed.
    for (const std::string& body :
         {std::string("{\"secret\":1}"), std::string("nope"),
          R"({"secret":")" + kToken + R"(","pad":")" + std::string(4096, ' ') + "\"}"}) {
        const auto bad = send(kViewer, "POST", "/api/notify/discover", body);
        EXPECT_EQ(bad.Status(), 400);
        EXPECT_EQ(bad.Body(), "body inválido\n");
    }

    channels_.store_error = platform::Error::New("pgstore: conexión: se cayó");
    // The stored token cannot be read because the store itself fails, which is a 500 here as on
    // the other endpoints.
    EXPECT_EQ(send(kAdmin, "POST", "/api/notify/discover", R"({"id":"c-beta"})").Status(), 500);
}

}  // namespace
}  // namespace telvora::hub::web
