/*
 * Turns typed arguments into a command's code and body, entirely in the constructors' initializer
 * lists. Bodies are empty, moved in raw, or encoded through Serialize or WritePayload, and the
 * Command base then holds the result. Argument order inside each payload is the order of its
 * initializer, so swapping two of the same type would compile unnoticed.
 */
#include "protocol/commands.hpp"

#include <utility>

#include "protocol/encoding.hpp"
#include "protocol/payloads.hpp"

namespace vlm::protocol {

Logout::Logout() : Command(kLogout, std::string()) {}
Logout::Logout(std::int32_t userId) : Command(kLogout, Serialize(userId)) {}

EncryptionStarted::EncryptionStarted() : Command(kEncryptionStarted, std::string()) {}

LoginAccepted::LoginAccepted(const std::string& sealed, const std::string& signature,
                             std::int32_t userId)
    : Command(kLoginAccepted, WritePayload(LoginAcceptedPayload{sealed, signature, userId})) {}

UserStateNotice::UserStateNotice(std::int32_t userId, const UserState& state)
    : Command(kUserStateNotice, WritePayload(UserStateNoticePayload{userId, state})) {}

// Packs the loose values into a UserState in the order given and delegates, so both constructors
// encode through one payload.
UserStateNotice::UserStateNotice(std::int32_t userId, std::int16_t a, std::int16_t b,
                                 std::int16_t c, char d, char e)
    : UserStateNotice(userId, UserState{a, b, c, d, e}) {}

LoginRejected::LoginRejected() : Command(kLoginRejected, std::string()) {}

ConnectionAccepted::ConnectionAccepted() : Command(kConnectionAccepted, std::string()) {}

// Moved, not copied, into the body, so a caller that passes an rvalue avoids duplicating the
// record.
UserData::UserData(std::string changeRecord) : Command(kUserData, std::move(changeRecord)) {}

// The cast keeps the revision's bits modulo 2^32: -1 goes in as 4294967295.
UserRevision::UserRevision(std::int32_t userId, std::int32_t revision)
    : Command(kUserRevision,
              WritePayload(UserRevisionPayload{userId, static_cast<std::uint32_t>(revision)})) {}

ConnectionRefused::ConnectionRefused() : Command(kConnectionRefused, std::string()) {}

ErrorNotice::ErrorNotice(std::int32_t code)
    : Command(kErrorNotice, WritePayload(ErrorNoticePayload{code})) {}

StageInfo::StageInfo(const std::string& stage)
    : Command(kStageInfo, WritePayload(StageInfoPayload{stage})) {}

// JsonMessageDeliveryPayload's layout, written without copying the message into one first.
JsonMessageDelivery::JsonMessageDelivery(const std::string& header, const std::string& text)
    : Command(kJsonMessageDelivery, Serialize(header, text)) {}

}  // namespace vlm::protocol
