// The signed save-data upload client: one HTTPS POST per upload to the user storage
// server, carrying the request XML's length and its signature in two headers and a body
// of the XML, CR LF CR LF, the icon bytes and the save-data bytes. One client serves the
// process; it must be started before the first upload.
#pragma once

#include <cstdint>

// The user storage server's host (with ":port" when not 443), a deployment setting; read
// by tejNetHttpXmlAppInit and each request (the text is copied). Null restores the default.
void tejNetHttpXmlAppSetHost(const char* host);
// The default host of the user storage server.
inline constexpr const char* kTejNetHttpXmlDefaultHost = "ubs.qzapi.net";

int32_t tejNetHttpXmlAppInit();
int32_t tejNetHttpXmlAppTerm();
// Starts the client unless it is started; 0 or the start's error. Safe from any thread.
int32_t tejNetHttpXmlAppEnsureStarted();
int32_t tejNetHttpXmlAppCreateClient();
int32_t tejNetHttpXmlAppDeleteClient();

int32_t tejNetHttpXmlCreateTransaction(const char* onlineId);
int32_t tejNetHttpXmlDeleteTransaction(int32_t request);
int32_t tejNetHttpXmlAbortTransaction(int32_t request);
// Headers, announced length (XML + 4 + icon + data), then the XML and CR LF CR LF. A
// signature holding a control character is refused (it would end the header early).
int32_t tejNetHttpXmlUbsSetSaveDataBySignedRequest(int32_t request, const char* xml, const char* signature,
                                                    uint64_t iconSize, uint64_t dataSize);
int32_t tejNetHttpXmlUbsSendIconData(int32_t request, const void* data, int32_t size);
int32_t tejNetHttpXmlUbsSendSaveData(int32_t request, const void* data, int32_t size);
// After the whole body: the server's status; 0 for 2xx, 0x80990027 for any other status,
// or the HTTP library's error.
int32_t tejNetHttpXmlUbsReceiveResult(int32_t request, int32_t* status);
