// The token command of oxa-account.
#pragma once
#include <cstdint>
#include <string>

namespace oxa::account {

// The token shown as its first and last four characters ("abcd...wxyz"); a token shorter
// than twelve characters is shown as asterisks only.
std::string maskToken(const char* token);

// Starts the account manager on the host root, asks for the user's access token and prints
// the state, the expiry and the masked token (exit 0), or the failing step and its result
// code with its name, "token: 0x80550007 (NO_SUCH_USER)" (exit 1).
int tokenCommand(const char* root, int32_t userId);

}  // namespace oxa::account
