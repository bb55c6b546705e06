#pragma once

// The key store's accounts of the embeddings provider, and the regions its
// refusals list, as the helper writes and says them.
inline constexpr const char* kKeyAccount = "openai.embeddings";
inline constexpr const char* kRegionAccount = "openai.region";
inline constexpr const char* kRegionList =
    "Global (api.openai.com), United States (us.api.openai.com), Europe (eu.api.openai.com)";
