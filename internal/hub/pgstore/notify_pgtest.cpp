/*
 * Runs the store's channel operations against a database and compares what they answer with what
 * the rows really hold. Tests write through a Store and read back through the same one, through
 * another Store opened with a different key, or through a plain pool that shows the stored text.
 * Opening a Store with a key rewrites tokens already in the table, so the order in which a test
 * opens stores and saves channels is part of what it checks. The helpers record a failure and
 * return an empty value instead of stopping, so later assertions in the same test may fail as a
 * consequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/hub/pgstore/store.h"
#include "tests/support/pgtest.h"

namespace telvora::pgstore {
namespace {

namespace pg = platform::pg;
using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using platform::Time;

constexpr std::string_view kToken = "123456789:AAHfakeTokenForTestsOnly_0123456789abc";
constexpr std::string_view kOtherToken = "987654321:AAGanotherFakeTokenForTests_zyxwvu";
constexpr std::string_view kNoSuchChannel = "00000000-0000-0000-0000-0000000000c1";
constexpr std::string_view kUnreadable = "no pude descifrar el token: ¿cambió TELVORA_SECRET_KEY?";

// A whole second, so a time written to the database and read back compares equal with no rounding
// to allow for.
const Time kT0 = platform::TimeFromUnix(1790000000);

// A well-formed key of 32 equal bytes. Different fill characters give different keys, which is all
// the rotation and wrong-key tests need; 16 bytes are refused, as MalformedKeysStopTheStart shows.
std::string key(char fill) { return Base64Std(std::string(32, fill)); }

// A store on a fresh database with tenants acme and beta, and a plain pool beside it that reads
// and writes rows as the application role, with row-level security in force.
class NotifyStoreTest : public pgtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so it has
        // to be looked for here before the database is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // This store has no encryption enabled: it writes tokens as given, and the sealing tests
        // start from such rows.
        store_ = open("");
        ASSERT_TRUE(store_);
        auto pool = pg::Pool::Open(Dsn(), {.max_conns = 2});
        ASSERT_TRUE(pool) << pool.error().Text();
        pool_ = std::move(*pool);
        // beta is created first, so ordering by name is not ordering by creation.
        auto beta = store_->CreateTenant(ctx_, "beta");
        ASSERT_TRUE(beta) << beta.error().Text();
        beta_ = *beta;
        auto acme = store_->CreateTenant(ctx_, "acme");
        ASSERT_TRUE(acme) << acme.error().Text();
        acme_ = *acme;
    }
    // Runs even when SetUp gave up early, and resetting a null pointer does nothing. The store and
    // the pool go first, so neither is still open while the base class tears down.
    void TearDown() override {
        store_.reset();
        pool_.reset();
        DatabaseTest::TearDown();
    }

    // Another store on the same database, with that key (and previous key).
    std::unique_ptr<Store> open(std::string_view secret_key, std::string_view previous = "") {
        auto store = Store::Open(ctx_, Dsn());
        EXPECT_TRUE(store) << store.error().Text();
        if (!store) {
            return nullptr;
        }
        // Opening can change rows: with a key in use, stored tokens that are in clear or sealed
        // with the previous key are sealed again with the current one. A key error is recorded as
        // a failure but the store is still returned, so a caller's null check covers only a failed
        // Store::Open.
        Status keys = (*store)->UseSecretKeys(ctx_, secret_key, previous);
        EXPECT_TRUE(keys) << keys.error().Text();
        return std::move(*store);
    }

    // With the ID left empty, the result is an insert. To update, a test sets the ID and passes ""
    // for target, label and secret to keep the stored ones. Kind, AlarmOn and Enabled have no such
    // "keep" value, so an update built here also switches the channel on unless the test says
    // otherwise. Tenants sharing the default token must use different targets, or the save is
    // refused as a taken chat.
    ChannelConfig channel(std::string_view tenant_id,
                          std::string_view target,
                          std::string_view label = "",
                          std::string_view secret = kToken) {
        ChannelConfig c;
        c.TenantID = std::string(tenant_id);
        c.Kind = "telegram";
        c.Target = std::string(target);
        c.Secret = std::string(secret);
        c.Label = std::string(label);
        c.AlarmOn = "any";
        c.Enabled = true;
        return c;
    }

    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // After a failure the caller gets a channel with an empty ID.
    ChannelConfig save(Store& store, const ChannelConfig& c) {
        auto saved = store.SaveChannel(ctx_, c);
        EXPECT_TRUE(saved) << saved.error().Text();
        return saved ? *saved : ChannelConfig{};
    }
    ChannelConfig save(const ChannelConfig& c) { return save(*store_, c); }

    // An empty tenant_id reads in administrator mode, across tenants. A channel that is not found
    // counts as a failure here, so tests that expect absence call Channel directly.
    ChannelConfig read(Store& store, std::string_view tenant_id, std::string_view id) {
        auto found = store.Channel(ctx_, tenant_id, id);
        EXPECT_TRUE(found) << found.error().Text();
        EXPECT_TRUE(found && found->has_value()) << "channel " << id << " not found";
        return found && found->has_value() ? **found : ChannelConfig{};
    }
    ChannelConfig read(std::string_view tenant_id, std::string_view id) {
        return read(*store_, tenant_id, id);
    }

    // One column of a channel row, read in administrator mode as the stored text.
    std::string raw(std::string_view column, std::string_view id) {
        // Stays in place if the transaction fails, so a failed read cannot pass for an empty
        // column.
        std::string value = "<error>";
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // The third argument limits the setting to this transaction, so the connection returns
            // to the pool without administrator mode.
            if (auto set = tx.Exec("SELECT set_config('app.admin', 'on', true)"); !set) {
                return set.error();
            }
            // The column is spliced into the text because a parameter can stand only for a value.
            // That also lets callers pass an expression such as row(target, secret) and get
            // several columns as one string. COALESCE keeps a null apart from an empty string.
            auto row = tx.QueryRow("SELECT COALESCE(" + std::string(column) +
                                       "::text, '<null>') FROM "
                                       "notify_channels WHERE id = $1::uuid",
                                   {id});
            if (!row) {
                return row.error();
            }
            return row->Scan(value);
        });
        EXPECT_TRUE(done) << done.error().Text();
        return value;
    }

    // Writes the stored token of a channel directly, in its tenant's scope.
    void setRawSecret(std::string_view tenant_id, std::string_view id, std::string_view secret) {
        Status done = pool_->Transaction(ctx_, [&](pg::Tx& tx) -> Status {
            // Administrator mode would not do here: it can read across tenants but write no row,
            // so the update needs the scope of the tenant that owns the channel.
            if (auto set =
                    tx.Exec("SELECT set_config('app.current_tenant', $1, true)", {tenant_id});
                !set) {
                return set.error();
            }
            auto updated =
                tx.Exec("UPDATE notify_channels SET secret = $2 WHERE id = $1::uuid", {id, secret});
            if (!updated) {
                return updated.error();
            }
            // Row-level security hides rows without raising an error, so an update in the wrong
            // scope would succeed with 0 rows. The count is what proves the write happened.
            EXPECT_EQ(*updated, 1);
            return {};
        });
        // Leaves only this helper; the calling test continues with the failure recorded.
        ASSERT_TRUE(done) << done.error().Text();
    }

    Context ctx_ = Context::Background();
    std::unique_ptr<Store> store_;
    std::unique_ptr<pg::Pool> pool_;
    // The tenants' ids, not their names, spelled as the database prints them, so they compare
    // equal to the TenantID of a channel read back.
    std::string acme_;
    std::string beta_;
};

TEST_F(NotifyStoreTest, InsertReturnsNoTokenAndReadsCarryIt) {
    ChannelConfig input = channel(acme_, "-1001234567890", "Guardia NOC");
    input.AlarmOn = "down";
    // The insert has no column for this field. Since SaveChannel builds its answer from a copy of
    // the input, the check below looks at the row and not at the answer.
    input.LastError = "ignored on insert";
    const ChannelConfig saved = save(input);

    EXPECT_FALSE(saved.ID.empty());
    // SaveChannel clears the token in its answer; only ListChannels and Channel hand it out.
    EXPECT_EQ(saved.Secret, "");
    EXPECT_EQ(saved.TargetHint, "-1001234567890");
    EXPECT_EQ(saved.AlarmOn, "down");
    EXPECT_GT(saved.CreatedAt.time_since_epoch().count(), 0);
    EXPECT_EQ(raw("last_error", saved.ID), "");

    const ChannelConfig got = read(acme_, saved.ID);
    EXPECT_EQ(got.ID, saved.ID);
    EXPECT_EQ(got.TenantID, acme_);
    EXPECT_EQ(got.Tenant, "acme");
    EXPECT_EQ(got.Kind, "telegram");
    EXPECT_EQ(got.Target, "-1001234567890");
    EXPECT_EQ(got.TargetHint, "-1001234567890");
    EXPECT_EQ(got.Secret, kToken);
    EXPECT_EQ(got.SecretError, "");
    EXPECT_EQ(got.Label, "Guardia NOC");
    EXPECT_EQ(got.AlarmOn, "down");
    EXPECT_TRUE(got.Enabled);
    EXPECT_EQ(got.CreatedAt, saved.CreatedAt);
    EXPECT_FALSE(got.LastOK);
    EXPECT_EQ(got.LastError, "");
    EXPECT_FALSE(got.LastErrorAt);

    // No tenant is given, so the lookup runs in administrator mode and the id alone explains the
    // miss. Absence is an empty optional, not an error.
    auto missing = store_->Channel(ctx_, "", kNoSuchChannel);
    ASSERT_TRUE(missing) << missing.error().Text();
    EXPECT_FALSE(missing->has_value());
}

TEST_F(NotifyStoreTest, AlarmOnIsDownOnlyWhenExactlyDown) {
    const ChannelConfig stored = save(channel(acme_, "-1"));
    struct Case {
        std::string_view given;
        std::string_view want;
    };
    // The comparison is exact, with no trimming and no change of case: "DOWN" and " down" both
    // become "any", as does an empty value.
    for (const Case& c : {Case{"down", "down"}, Case{"DOWN", "any"}, Case{"", "any"},
                          Case{"any", "any"}, Case{" down", "any"}}) {
        // Each round adds another channel on chat -2 with the same token. That is allowed because
        // only other tenants' channels can make a chat taken.
        ChannelConfig insert = channel(acme_, "-2");
        insert.AlarmOn = std::string(c.given);
        const ChannelConfig inserted = save(insert);
        EXPECT_EQ(inserted.AlarmOn, c.want) << "insert " << c.given;
        EXPECT_EQ(raw("alarm_on", inserted.ID), c.want) << "insert " << c.given;

        // The update goes through a different statement, so normalization is checked there too.
        // With chat and token both empty, the search for a conflicting channel is skipped.
        ChannelConfig update = channel(acme_, "", "", "");
        update.ID = stored.ID;
        update.AlarmOn = std::string(c.given);
        EXPECT_EQ(save(update).AlarmOn, c.want) << "update " << c.given;
        EXPECT_EQ(raw("alarm_on", stored.ID), c.want) << "update " << c.given;
    }
}

TEST_F(NotifyStoreTest, UpdateKeepsWhatIsLeftEmptyAndClearsTheErrorOnlyForANewChat) {
    const ChannelConfig created = save(channel(acme_, "-100", "NOC"));
    ASSERT_TRUE(store_->RecordDelivery(ctx_, acme_, created.ID, kT0, "Forbidden: bot was kicked"));

    // The on/off switch: nothing but the flags.
    ChannelConfig toggle = channel(acme_, "", "", "");
    toggle.ID = created.ID;
    toggle.Enabled = false;
    toggle.AlarmOn = "down";
    const ChannelConfig toggled = save(toggle);
    EXPECT_EQ(toggled.Target, "-100");
    EXPECT_EQ(toggled.TargetHint, "-100");
    EXPECT_EQ(toggled.Label, "NOC");
    EXPECT_EQ(toggled.CreatedAt, created.CreatedAt);
    EXPECT_EQ(toggled.Secret, "");
    ChannelConfig got = read(acme_, created.ID);
    EXPECT_EQ(got.Secret, kToken);
    EXPECT_FALSE(got.Enabled);
    EXPECT_EQ(got.AlarmOn, "down");
    EXPECT_EQ(got.LastError, "Forbidden: bot was kicked");

    // The same chat again keeps the error; a new token and label replace the stored ones.
    ChannelConfig same = channel(acme_, "-100", "Guardia", kOtherToken);
    // The error is cleared only if the given target is non-empty and differs from the stored one.
    // Here -100 equals -100, so changing just the token and the label leaves it.
    same.ID = created.ID;
    EXPECT_EQ(save(same).Label, "Guardia");
    got = read(acme_, created.ID);
    EXPECT_EQ(got.Secret, kOtherToken);
    EXPECT_EQ(got.LastError, "Forbidden: bot was kicked");
    EXPECT_TRUE(got.Enabled);

    // Another chat: the old chat's error no longer says anything about this one.
    ChannelConfig moved = channel(acme_, "@canal_noc", "", "");
    moved.ID = created.ID;
    // The request carried no label, yet the answer has "Guardia": after an update, target and
    // label come from the row and not from the input.
    const ChannelConfig answer = save(moved);
    EXPECT_EQ(answer.Target, "@canal_noc");
    EXPECT_EQ(answer.Label, "Guardia");
    got = read(acme_, created.ID);
    EXPECT_EQ(got.LastError, "");
    EXPECT_EQ(got.LastErrorAt, kT0) << "only the text goes";
    EXPECT_EQ(got.Secret, kOtherToken);
}

TEST_F(NotifyStoreTest, DeliveryOutcomes) {
    const ChannelConfig created = save(channel(acme_, "-100"));
    ASSERT_TRUE(store_->RecordDelivery(ctx_, acme_, created.ID, kT0, "Too Many Requests"));
    ChannelConfig got = read(acme_, created.ID);
    EXPECT_FALSE(got.LastOK);
    EXPECT_EQ(got.LastError, "Too Many Requests");
    EXPECT_EQ(got.LastErrorAt, kT0);

    // An empty error text means success. It sets last_ok_at and blanks last_error but does not
    // touch last_error_at, so the two times move independently: success at +90s, last failure
    // still at +0s.
    ASSERT_TRUE(store_->RecordDelivery(ctx_, acme_, created.ID, kT0 + 90s, ""));
    got = read(acme_, created.ID);
    EXPECT_EQ(got.LastOK, kT0 + 90s);
    EXPECT_EQ(got.LastError, "");
    EXPECT_EQ(got.LastErrorAt, kT0) << "the time of the last failure stays";

    // A failure leaves last_ok_at alone, so the channel shows a success at +90s and a later
    // failure at +120s.
    ASSERT_TRUE(store_->RecordDelivery(ctx_, acme_, created.ID, kT0 + 120s, "Bad Gateway"));
    got = read(acme_, created.ID);
    EXPECT_EQ(got.LastOK, kT0 + 90s);
    EXPECT_EQ(got.LastErrorAt, kT0 + 120s);

    // A channel deleted while its message was in flight.
    Status gone = store_->RecordDelivery(ctx_, acme_, kNoSuchChannel, kT0, "x");
    // The update matches no row, and RecordDelivery does not look at the count, so the sender gets
    // no error for a channel that has gone.
    EXPECT_TRUE(gone) << gone.error().Text();
}

TEST_F(NotifyStoreTest, ListsByTenantNameThenAge) {
    // Creation alternates between the tenants and starts with beta. Ordering by age alone would
    // give b1, a1, b2, a2; the tenant's name comes first, so the full list is a1, a2, b1, b2.
    const std::string b1 = save(channel(beta_, "-1")).ID;
    const std::string a1 = save(channel(acme_, "-2")).ID;
    const std::string b2 = save(channel(beta_, "-3")).ID;
    const std::string a2 = save(channel(acme_, "-4")).ID;

    auto ids = [&](std::string_view tenant_id) {
        std::vector<std::string> out;
        auto list = store_->ListChannels(ctx_, tenant_id);
        EXPECT_TRUE(list) << list.error().Text();
        // A failed result has no list to read, so an empty vector takes its place and the
        // comparison below fails instead of the program.
        for (const ChannelConfig& c : list ? *list : std::vector<ChannelConfig>{}) {
            out.push_back(c.ID);
            EXPECT_EQ(c.TargetHint, c.Target);
            EXPECT_EQ(c.Secret, kToken);
        }
        return out;
    };
    EXPECT_EQ(ids(""), (std::vector<std::string>{a1, a2, b1, b2}));
    EXPECT_EQ(ids(acme_), (std::vector<std::string>{a1, a2}));
    EXPECT_EQ(ids(beta_), (std::vector<std::string>{b1, b2}));
}

TEST_F(NotifyStoreTest, AnotherTenantsChannelIsInvisibleAndUnwritable) {
    ChannelConfig mine = channel(acme_, "-100", "acme NOC");
    const ChannelConfig created = save(mine);
    // A snapshot of these columns as one string, compared again after the foreign writes.
    const std::string before =
        raw("row(target, secret, label, alarm_on, enabled, last_ok_at, "
            "last_error, last_error_at)",
            created.ID);

    auto seen = store_->Channel(ctx_, beta_, created.ID);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_FALSE(seen->has_value());
    auto listed = store_->ListChannels(ctx_, beta_);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_TRUE(listed->empty());

    // The chat is unused, so the check for a taken chat lets this through. The refusal comes from
    // the update, whose WHERE needs both the id and the tenant and so finds no row.
    ChannelConfig hijack = channel(beta_, "-666", "hijack", kOtherToken);
    hijack.ID = created.ID;
    auto saved = store_->SaveChannel(ctx_, hijack);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(platform::Is(saved.error(), ErrChannelNotFound));
    EXPECT_EQ(saved.error().Text(), "pgstore: canal no encontrado");

    auto deleted = store_->DeleteChannel(ctx_, beta_, created.ID);
    ASSERT_TRUE(deleted) << deleted.error().Text();
    EXPECT_FALSE(*deleted);
    // Both calls report success although no row matches, so only the snapshot comparison further
    // down can show that nothing was written.
    EXPECT_TRUE(store_->RecordDelivery(ctx_, beta_, created.ID, kT0, "spoofed"));
    EXPECT_TRUE(store_->RecordDelivery(ctx_, beta_, created.ID, kT0, ""));

    // Naming acme as the tenant does not reach beta's channel either: the row must match both.
    const ChannelConfig other = save(channel(beta_, "-200"));
    // With no token given, SaveChannel first looks up the stored one by id and tenant. That finds
    // nothing and is passed over without an error, leaving the update to report the missing
    // channel.
    ChannelConfig wrong_pair = channel(acme_, "-666", "", "");
    wrong_pair.ID = other.ID;
    auto crossed = store_->SaveChannel(ctx_, wrong_pair);
    ASSERT_FALSE(crossed);
    EXPECT_TRUE(platform::Is(crossed.error(), ErrChannelNotFound));

    EXPECT_EQ(raw("row(target, secret, label, alarm_on, enabled, last_ok_at, last_error, "
                  "last_error_at)",
                  created.ID),
              before);
    EXPECT_EQ(read("", created.ID).Tenant, "acme") << "administrator mode sees every tenant";

    auto own = store_->DeleteChannel(ctx_, acme_, created.ID);
    ASSERT_TRUE(own) << own.error().Text();
    EXPECT_TRUE(*own);
    // Deleting again is not an error: zero affected rows come back as false.
    auto again = store_->DeleteChannel(ctx_, acme_, created.ID);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_FALSE(*again);
}

TEST_F(NotifyStoreTest, MissingTenantIsRefusedBeforeAnyStatement) {
    // The exact error is compared, not just the failure, because an empty tenant id reaching a
    // uuid cast would also fail, only later and with a database error. SaveChannel has its own
    // error; the other two share ErrNoTenant.
    auto saved = store_->SaveChannel(ctx_, channel("", "-100"));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(platform::Is(saved.error(), ErrChannelNoTenant));
    EXPECT_EQ(saved.error().Text(), "pgstore: falta el tenant del canal");

    auto deleted = store_->DeleteChannel(ctx_, "", kNoSuchChannel);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(platform::Is(deleted.error(), ErrNoTenant));
    EXPECT_EQ(deleted.error().Text(), "pgstore: falta el tenant");

    Status recorded = store_->RecordDelivery(ctx_, "", kNoSuchChannel, kT0, "");
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(platform::Is(recorded.error(), ErrNoTenant));
}

TEST_F(NotifyStoreTest, LongLabelsKeepTheirFirstEightyCodePoints) {
    // Two-byte and four-byte characters alternate, so the 100 code points take 300 bytes and the
    // first 80 take 240. A limit counted in bytes would stop after 27 characters.
    std::string hundred;
    for (int i = 0; i < 100; ++i) {
        hundred += (i % 2 == 0) ? "ñ" : "😀";
    }
    std::string eighty;
    for (int i = 0; i < 80; ++i) {
        eighty += (i % 2 == 0) ? "ñ" : "😀";
    }
    const ChannelConfig created = save(channel(acme_, "-100", hundred));
    EXPECT_EQ(created.Label, eighty);
    EXPECT_EQ(read(acme_, created.ID).Label, eighty);

    // 79 letters plus "é" are exactly 80 code points but 81 bytes. With "más" added there are 83,
    // and the cut must fall right after the "é", without splitting it.
    const std::string exact = std::string(79, 'x') + "é";
    ChannelConfig update = channel(acme_, "", exact + "más", "");
    update.ID = created.ID;
    EXPECT_EQ(save(update).Label, exact);
    EXPECT_EQ(raw("label", created.ID), exact);
}

TEST_F(NotifyStoreTest, TokensAreSealedAtRestAndBoundToTheirTenant) {
    std::unique_ptr<Store> sealed = open(key('k'));
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->EncryptsSecrets());
    EXPECT_FALSE(store_->EncryptsSecrets());

    // A tenant id spelled in capitals is still bound as the database prints it.
    std::string upper = acme_;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Before sealing, SaveChannel has the database print the tenant id, and reads open the token
    // with that same spelling. Binding it to the capitals given here would make the read below
    // report an unreadable token.
    const ChannelConfig mine = save(*sealed, channel(upper, "-100"));
    ASSERT_FALSE(mine.ID.empty());
    EXPECT_EQ(mine.Secret, "");

    const std::string at_rest = raw("secret", mine.ID);
    EXPECT_TRUE(at_rest.starts_with("tvk1:")) << at_rest;
    // Neither part of the token, the number before the colon or the text after it, may show in the
    // stored value.
    EXPECT_EQ(at_rest.find("AAHfake"), std::string::npos);
    EXPECT_EQ(at_rest.find("123456789"), std::string::npos);
    EXPECT_EQ(read(*sealed, acme_, mine.ID).Secret, kToken);

    // Sealed values copied into another tenant's row do not open there; the read still works.
    const ChannelConfig theirs = save(*sealed, channel(beta_, "-200", "", kOtherToken));
    // The value was sealed for acme's id, so opening it with beta's id fails even though the key
    // is right.
    setRawSecret(beta_, theirs.ID, at_rest);
    auto listed = sealed->ListChannels(ctx_, "");
    ASSERT_TRUE(listed) << listed.error().Text();
    // Sorted by tenant name: acme's channel is at index 0 and beta's, with the copied token, at
    // index 1.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].Secret, kToken);
    EXPECT_EQ((*listed)[0].SecretError, "");
    EXPECT_EQ((*listed)[1].ID, theirs.ID);
    EXPECT_EQ((*listed)[1].Secret, "");
    EXPECT_EQ((*listed)[1].SecretError, kUnreadable);
    EXPECT_EQ((*listed)[1].Target, "-200");

    // An empty token is stored as none.
    const ChannelConfig tokenless = save(*sealed, channel(acme_, "-300", "", ""));
    EXPECT_EQ(raw("secret", tokenless.ID), "");
}

TEST_F(NotifyStoreTest, ClearTokensAreStillReadAndSealedWhenTheirChannelIsSaved) {
    std::unique_ptr<Store> sealed = open(key('k'));
    ASSERT_TRUE(sealed);
    const ChannelConfig created = save(*sealed, channel(acme_, "-100", "NOC"));
    // A token stored before the key existed.
    setRawSecret(acme_, created.ID, kToken);
    EXPECT_EQ(read(*sealed, acme_, created.ID).Secret, kToken);

    // Saving only the switch seals the kept token.
    ChannelConfig toggle = channel(acme_, "", "", "");
    toggle.ID = created.ID;
    toggle.Enabled = false;
    // The request has no token to seal. The update returns the stored one, SaveChannel finds it is
    // not under the current key, and writes the sealed form in the same transaction.
    save(*sealed, toggle);
    EXPECT_TRUE(raw("secret", created.ID).starts_with("tvk1:"));
    const ChannelConfig got = read(*sealed, acme_, created.ID);
    EXPECT_EQ(got.Secret, kToken);
    EXPECT_FALSE(got.Enabled);
    EXPECT_EQ(got.Label, "NOC");
}

TEST_F(NotifyStoreTest, StartingWithAKeySealsEveryReadableToken) {
    // Written without a key, in two tenants.
    const ChannelConfig a = save(channel(acme_, "-100"));
    const ChannelConfig b = save(channel(beta_, "-200", "", kOtherToken));
    // A channel with no token, which the sealing at start must leave empty.
    const ChannelConfig none = save(channel(beta_, "-300", "", ""));
    EXPECT_EQ(raw("secret", a.ID), kToken);

    std::unique_ptr<Store> first = open(key('1'));
    ASSERT_TRUE(first);
    const std::string sealed_a = raw("secret", a.ID);
    EXPECT_TRUE(sealed_a.starts_with("tvk1:"));
    EXPECT_TRUE(raw("secret", b.ID).starts_with("tvk1:"));
    EXPECT_EQ(raw("secret", none.ID), "");

    // Rotation: the new key with the old one beside it reseals everything at start...
    std::unique_ptr<Store> rotating = open(key('2'), key('1'));
    ASSERT_TRUE(rotating);
    EXPECT_NE(raw("secret", a.ID), sealed_a);
    // ...so the new key alone reads every token afterwards.
    std::unique_ptr<Store> second = open(key('2'));
    ASSERT_TRUE(second);
    EXPECT_EQ(read(*second, acme_, a.ID).Secret, kToken);
    EXPECT_EQ(read(*second, beta_, b.ID).Secret, kOtherToken);
}

TEST_F(NotifyStoreTest, AWrongKeyLeavesTheChannelReadableWithAClearError) {
    std::unique_ptr<Store> right = open(key('k'));
    ASSERT_TRUE(right);
    const ChannelConfig created = save(*right, channel(acme_, "-100", "NOC"));
    const std::string at_rest = raw("secret", created.ID);

    // Starting with another key leaves what it cannot open untouched.
    std::unique_ptr<Store> wrong = open(key('w'));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(raw("secret", created.ID), at_rest);

    // One store has a different key and the other has none. Both must return the channel with its
    // other fields intact and the same message in place of the token.
    for (Store* store : {wrong.get(), store_.get()}) {
        const ChannelConfig got = read(*store, acme_, created.ID);
        EXPECT_EQ(got.Secret, "");
        EXPECT_EQ(got.SecretError, kUnreadable);
        EXPECT_EQ(got.Label, "NOC");
        // The message must not repeat the stored value.
        EXPECT_EQ(got.SecretError.find(at_rest), std::string::npos);
    }

    // A save with a new token repairs the channel under the key in use.
    ChannelConfig repair = channel(acme_, "", "", kOtherToken);
    repair.ID = created.ID;
    save(*wrong, repair);
    EXPECT_EQ(read(*wrong, acme_, created.ID).Secret, kOtherToken);
}

TEST_F(NotifyStoreTest, MalformedKeysStopTheStart) {
    // The open helper is not used because it treats a refused key as a test failure.
    auto store = Store::Open(ctx_, Dsn());
    ASSERT_TRUE(store) << store.error().Text();
    const std::string short_key = Base64Std(std::string(16, 'k'));
    Status keys = (*store)->UseSecretKeys(ctx_, short_key, "");
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Text().starts_with("TELVORA_SECRET_KEY: ")) << keys.error().Text();
    // The message names the setting but must not quote the key, since it may end up in a log.
    EXPECT_EQ(keys.error().Text().find(short_key), std::string::npos);
    // The new keys replace the old ones only after they parse, so a refused key leaves the store
    // as it was.
    EXPECT_FALSE((*store)->EncryptsSecrets());
}

// A conflict means the same target and the same token under two tenants. Sealed values are bound
// to their tenant, so SaveChannel opens the candidates' tokens and compares the clear text.
TEST_F(NotifyStoreTest, AChatOnABotBelongsToOneTenantWhateverTheSealing) {
    std::unique_ptr<Store> sealed = open(key('k'));
    ASSERT_TRUE(sealed);
    const ChannelConfig first = save(*sealed, channel(acme_, "-100"));
    save(*sealed, channel(acme_, "-100", "otra"));  // the same tenant may have several

    struct Case {
        std::string name;
        ChannelConfig channel;
        bool taken;
    };
    const ChannelConfig elsewhere = save(*sealed, channel(beta_, "-200"));
    const ChannelConfig other_bot = save(*sealed, channel(beta_, "-300", "", kOtherToken));
    // No token is given, so the check opens the channel's stored one. It is kToken, which acme
    // already uses on -100, and the move is refused.
    ChannelConfig retarget;
    retarget.ID = elsewhere.ID;
    retarget.TenantID = beta_;
    // Kind is always overwritten by an update, so it must be filled in even when the save is about
    // something else.
    retarget.Kind = "telegram";
    retarget.Target = "-100";
    // The same move for a channel whose stored token is kOtherToken. As it stands it is allowed;
    // with kToken put in, it collides.
    ChannelConfig new_token;
    new_token.ID = other_bot.ID;
    new_token.TenantID = beta_;
    new_token.Kind = "telegram";
    new_token.Target = "-100";
    ChannelConfig toggled = retarget;
    toggled.Target.clear();
    toggled.Enabled = false;
    const std::vector<Case> cases = {
        {"a new channel of another tenant", channel(beta_, "-100"), true},
        {"another tenant's channel moved there, its token kept", retarget, true},
        {"with the token given",
         [&] {
             ChannelConfig c = new_token;
             c.Secret = std::string(kToken);
             return c;
         }(),
         true},
        {"another bot in the same chat", new_token, false},
        {"a save that changes neither chat nor token", toggled, false},
    };
    // Order matters: refused saves change nothing, while "another bot in the same chat" really
    // moves its channel to -100, so it has to come after the variant that gives kToken.
    for (const Case& c : cases) {
        auto saved = sealed->SaveChannel(ctx_, c.channel);
        if (c.taken) {
            ASSERT_FALSE(saved) << c.name;
            EXPECT_TRUE(platform::Is(saved.error(), ErrChatTaken)) << c.name;
        } else {
            EXPECT_TRUE(saved) << c.name << ": " << saved.error().Text();
        }
    }
    // The check runs before the update, so the refused move left the old target in place.
    EXPECT_EQ(read(*sealed, beta_, elsewhere.ID).Target, "-200");

    // The first link holds until its channel goes.
    auto deleted = sealed->DeleteChannel(ctx_, acme_, first.ID);
    ASSERT_TRUE(deleted && *deleted);
    auto listed = sealed->ListChannels(ctx_, acme_);
    ASSERT_TRUE(listed);
    // Acme had two channels on the chat, and removing the first is not enough: the one labelled
    // "otra" holds it too.
    for (const ChannelConfig& left : *listed) {
        ASSERT_TRUE(sealed->DeleteChannel(ctx_, acme_, left.ID));
    }
    // The save refused earlier now passes. Beta's other channel on -100 does not count, as it
    // belongs to the same tenant.
    EXPECT_TRUE(sealed->SaveChannel(ctx_, retarget));
}

TEST_F(NotifyStoreTest, APrivateChannelGoesWithItsLink) {
    ASSERT_TRUE(store_->CreateUser(ctx_, "acme", "ana", "clave-larga-1", "viewer"));
    auto ana = store_->Authenticate(ctx_, "ana", "clave-larga-1");
    ASSERT_TRUE(ana) << ana.error().Text();
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "501", "501", "@ana", ana->ID));
    ChannelConfig mine = channel(acme_, "501");
    mine.PrivateOf = "501";
    const ChannelConfig saved = save(mine);
    // A channel tied to no link, kept as a control: it must survive the unlinking.
    const ChannelConfig group = save(channel(acme_, "-100"));
    EXPECT_EQ(raw("private_of", saved.ID), "501");
    // An empty PrivateOf is stored as null, not as an empty string.
    EXPECT_EQ(raw("private_of", group.ID), "<null>");

    // Linked again the same way, the link stays and so does the channel.
    ASSERT_TRUE(store_->LinkTelegram(ctx_, "501", "501", "@ana_nueva", ana->ID));
    EXPECT_EQ(read(acme_, saved.ID).Target, "501");
    auto removed = store_->UnlinkTelegram(ctx_, "", "501");
    ASSERT_TRUE(removed && *removed);
    // Nobody deleted the channel directly; removing the link is what took it away.
    auto gone = store_->Channel(ctx_, acme_, saved.ID);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(read(acme_, group.ID).Target, "-100");
}

}  // namespace
}  // namespace telvora::pgstore
