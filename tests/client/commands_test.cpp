// Payload parsers and builders of the client against the server's own encoders.
#include "client/commands.hpp"

#include <gtest/gtest.h>

#include "account/account.hpp"
#include "client/errors.hpp"
#include "protocol/commands.hpp"
#include "protocol/encoding.hpp"
#include "tests/support/bytes.hpp"

namespace vlm::client {

namespace {

using test_support::Bytes;

TEST(ChangeRecord, ReadsTheRecordOfAFreshRegistration) {
  const std::string record = Bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0xA3, 0, 0, 0, 3, '?', '?', '?'});
  const client::ChangeRecord parsed = client::ParseChangeRecord(record);
  EXPECT_EQ(parsed.userId, 1);
  EXPECT_EQ(parsed.revision, 1u);
  ASSERT_TRUE(parsed.name);
  EXPECT_EQ(*parsed.name, "???");
  EXPECT_EQ(parsed.fieldIds, std::vector<std::uint16_t>{163});
  EXPECT_FALSE(parsed.online);
  EXPECT_FALSE(parsed.udpPort);
}

// Every field type as the real store encodes it, read back by field id.
TEST(ChangeRecord, ReadsEveryFieldTypeAsTheStoreWritesIt) {
  account::Account account;
  const std::uint32_t id = account.Register("key");
  account.SetOnline(id);
  account.SetGlobalAddress(id, "127.0.0.1");
  account.SetUdpPort(id, 0xBEEF);
  account.ApplyFieldList(id, client::FieldList().Name("alice").Trip("secret").UserText("hi").Bytes());

  const client::ChangeRecord all = client::ParseChangeRecord(account.ChangesSince(id, 0));
  EXPECT_EQ(all.userId, static_cast<std::int32_t>(id));
  EXPECT_EQ(all.revision, account.GetRevision(id));
  EXPECT_EQ(all.online, std::optional<std::uint8_t>(1));
  EXPECT_EQ(all.name, std::optional<std::string>("alice"));
  EXPECT_EQ(all.trip, std::optional<std::string>(account::MakeTrip("secret")));
  EXPECT_EQ(all.userText, std::optional<std::string>("hi"));
  EXPECT_EQ(all.globalAddress, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(all.udpPort, std::optional<std::uint16_t>(0xBEEF));
  EXPECT_EQ(all.fieldIds, (std::vector<std::uint16_t>{2, 163, 164, 165, 240, 241}));

  // Only what changed after the revision we hold.
  const std::uint32_t known = account.GetRevision(id);
  account.SetUserText(id, "bye");
  const client::ChangeRecord since = client::ParseChangeRecord(account.ChangesSince(id, known));
  EXPECT_EQ(since.fieldIds, std::vector<std::uint16_t>{165});
  EXPECT_EQ(since.userText, std::optional<std::string>("bye"));
  EXPECT_FALSE(since.name);
}

TEST(ChangeRecord, RefusesEveryTruncationAndUnknownFields) {
  account::Account account;
  const std::uint32_t id = account.Register("key");
  account.SetOnline(id);
  account.SetUdpPort(id, 7);
  const std::string record = account.ChangesSince(id, 0);
  ASSERT_EQ(record.size(), 24u);  // header 8, online 3, name 9, udp_port 4
  for (std::size_t length = 0; length < record.size(); ++length) {
    const std::string cut = record.substr(0, length);
    // A cut that ends exactly between entries is a shorter, valid record.
    const bool boundary = length == 8 || length == 11 || length == 20;
    if (boundary) {
      EXPECT_NO_THROW(client::ParseChangeRecord(cut)) << length;
    } else {
      EXPECT_THROW(client::ParseChangeRecord(cut), client::ProtocolError) << length;
    }
  }
  EXPECT_THROW(client::ParseChangeRecord(Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 1})),
               client::ProtocolError);
  // A string length past the end, and one with the sign bit set.
  EXPECT_THROW(client::ParseChangeRecord(Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0xA3, 0, 0, 0, 9, 'a'})),
               client::ProtocolError);
  EXPECT_THROW(client::ParseChangeRecord(
                   Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})),
               client::ProtocolError);
}

TEST(FieldList, IsReadByTheStoreEntryByEntry) {
  account::Account account;
  const std::uint32_t id = account.Register("key");
  const std::uint32_t before = account.GetRevision(id);
  // The bare id 5 carries nothing; the store steps over it to the name.
  const client::FieldList list = client::FieldList().Bare(5).Name("bob").UserText("text");
  EXPECT_EQ(list.Bytes(), Bytes({0, 5, 0, 0xA3, 0, 0, 0, 3, 'b', 'o', 'b', 0, 0xA5, 0, 0, 0, 4,
                                 't', 'e', 'x', 't'}));
  account.ApplyFieldList(id, list.Bytes());
  EXPECT_EQ(account.GetRevision(id), before + 2);
  const client::ChangeRecord record = client::ParseChangeRecord(account.ChangesSince(id, before));
  EXPECT_EQ(record.name, std::optional<std::string>("bob"));
  EXPECT_EQ(record.userText, std::optional<std::string>("text"));

  EXPECT_THROW(client::FieldList().Add(protocol::kFieldOnline, "1"), std::invalid_argument);
  EXPECT_THROW(client::FieldList().Add(protocol::kFieldGlobalAddress, "x"), std::invalid_argument);
}

TEST(Builders, LayOutPayloadsAsTheServerReadsThem) {
  const protocol::Command login = client::Login("KEY", 2, 6000);
  EXPECT_EQ(login.header(), protocol::kLogin);
  std::string key;
  std::uint16_t version = 0, port = 0;
  EXPECT_EQ(protocol::Deserialize(login.body(), key, version, port), login.body().size());
  EXPECT_EQ(key, "KEY");
  EXPECT_EQ(version, 2);
  EXPECT_EQ(port, 6000);

  const protocol::Command state = client::UserStateUpdate({-2, 2, 3, 4, static_cast<char>(0xFF)});
  EXPECT_EQ(state.header(), protocol::kUserStateUpdate);
  EXPECT_EQ(state.body(), Bytes({0xFF, 0xFE, 0, 2, 0, 3, 4, 0xFF}));

  const protocol::Command request = client::UserDataRequest(3, 0xFFFFFFFFu);
  EXPECT_EQ(request.body(), Bytes({0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}));

  const protocol::Command update = client::UpdateUserField(163, "ab");
  EXPECT_EQ(update.body(), Bytes({0, 0, 0, 0xA3, 0, 0, 0, 2, 'a', 'b'}));

  EXPECT_EQ(client::Logout(7).body(), Bytes({0, 0, 0, 7}));
  EXPECT_EQ(client::Register("DER").body(), "DER");
  EXPECT_EQ(client::StatusQueryDatagram(), Bytes({0xE0}));
}

TEST(Parsers, ReadWhatTheServersConstructorsBuild) {
  const client::LoginAcceptedPayload accepted =
      client::ParseLoginAccepted(protocol::LoginAccepted("sealed", "sig", 9));
  EXPECT_EQ(accepted.sealed, "sealed");
  EXPECT_EQ(accepted.signature, "sig");
  EXPECT_EQ(accepted.userId, 9);

  const client::UserStateNoticePayload notice = client::ParseUserStateNotice(
      protocol::UserStateNotice(4, -1, 2, 3, static_cast<char>(0x80), 5));
  EXPECT_EQ(notice.userId, 4);
  EXPECT_EQ(notice.state.a, -1);
  EXPECT_EQ(notice.state.c, 3);
  EXPECT_EQ(static_cast<unsigned char>(notice.state.d), 0x80);
  EXPECT_EQ(notice.state.e, 5);

  const client::UserRevisionPayload revision =
      client::ParseUserRevision(protocol::UserRevision(3, static_cast<std::int32_t>(0x80000001u)));
  EXPECT_EQ(revision.userId, 3);
  EXPECT_EQ(revision.revision, 0x80000001u);

  EXPECT_EQ(client::ParseErrorNotice(protocol::ErrorNotice(1)), 1);
  EXPECT_EQ(client::ParseStageInfo(protocol::StageInfo("stage:x")), "stage:x");

  const client::JsonDelivery delivery =
      client::ParseJsonMessageDelivery(protocol::JsonMessageDelivery(
          "{\"id\":\"12\",\"time\":\"2013-05-01T09:30:00\"}", "{\"text\":\"hi\"}"));
  EXPECT_EQ(delivery.senderId, 12);
  EXPECT_EQ(delivery.time, "2013-05-01T09:30:00");
  EXPECT_EQ(delivery.text, "{\"text\":\"hi\"}");
}

TEST(Parsers, RefuseWrongCodesShortPayloadsAndForeignHeaders) {
  EXPECT_THROW(client::ParseUserRevision(protocol::ErrorNotice(1)), client::ProtocolError);
  EXPECT_THROW(
      client::ParseUserRevision(protocol::Command(protocol::kUserRevision, Bytes({0, 0, 0, 1, 0}))),
      client::ProtocolError);
  EXPECT_THROW(client::ParseUserStateNotice(
                   protocol::Command(protocol::kUserStateNotice, std::string(11, 0))),
               client::ProtocolError);
  EXPECT_THROW(
      client::ParseLoginAccepted(protocol::Command(protocol::kLoginAccepted, Bytes({0, 0, 1, 0}))),
      client::ProtocolError);
  EXPECT_THROW(client::ParseErrorNotice(protocol::Command(protocol::kErrorNotice, "")),
               client::ProtocolError);
  for (const char* header : {"{\"id\":\"x\",\"time\":\"t\"}", "{\"time\":\"t\",\"id\":\"1\"}", "", "{}"}) {
    EXPECT_THROW(client::ParseJsonMessageDelivery(protocol::JsonMessageDelivery(header, "{}")),
                 client::ProtocolError)
        << header;
  }
}

}  // namespace

}  // namespace vlm::client
