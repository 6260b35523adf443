#include "protocol/commands.hpp"

#include <utility>

#include "protocol/encoding.hpp"

namespace network {

Logout::Logout() : Command(kLogout, std::string()) {}
Logout::Logout(std::int32_t userId) : Command(kLogout, Serialize(userId)) {}

EncryptionStarted::EncryptionStarted() : Command(kEncryptionStarted, std::string()) {}

LoginAccepted::LoginAccepted(const std::string& sealed, const std::string& signature,
                             std::int32_t userId)
    : Command(kLoginAccepted, Serialize(sealed, signature, userId)) {}

UserStateNotice::UserStateNotice(std::int32_t userId, std::int16_t a, std::int16_t b,
                                 std::int16_t c, char d, char e)
    : Command(kUserStateNotice, Serialize(userId, a, b, c, d, e)) {}

LoginRejected::LoginRejected() : Command(kLoginRejected, std::string()) {}

ConnectionAccepted::ConnectionAccepted() : Command(kConnectionAccepted, std::string()) {}

UserData::UserData(std::string changeRecord) : Command(kUserData, std::move(changeRecord)) {}

UserRevision::UserRevision(std::int32_t userId, std::int32_t revision)
    : Command(kUserRevision, Serialize(userId, revision)) {}

ConnectionRefused::ConnectionRefused() : Command(kConnectionRefused, std::string()) {}

ErrorNotice::ErrorNotice(std::int32_t code) : Command(kErrorNotice, Serialize(code)) {}

StageInfo::StageInfo(const std::string& stage) : Command(kStageInfo, Serialize(stage)) {}

JsonMessageDelivery::JsonMessageDelivery(const std::string& header, const std::string& text)
    : Command(kJsonMessageDelivery, Serialize(header, text)) {}

}  // namespace network
