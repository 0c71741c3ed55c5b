#pragma once

namespace tavo {

// Initialises libcurl once, on first use, so paths that send nothing never pay for TLS start-up.
void ensure_curl_initialized();

}  // namespace tavo
