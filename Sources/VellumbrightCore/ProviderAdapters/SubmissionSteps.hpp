#pragma once
// What the hosted-provider adapters share: the spend check before a paid request leaves, the
// take's audio as WAV data, the reading of a media file, and the frame of every status check
// (the job as stored now, the fields an answered check writes, the recording of a failed one).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"

namespace vb {

class NativeEngine;
struct NativeRenderConfiguration;
struct NativeRenderTransport;

// Puts `request` to the meter's gate under `context` (the job's metering context). Returns when
// it may be sent; throws the gate's refusal otherwise, and the caller then sends nothing.
void spendCheck(const platform::HttpRequest& request, const NativeMeterContext& context);

// The take's recorded audio as WAV data lasting `seconds`: a shorter clip is padded with silence
// at its end, a longer one is not cut. Fails with "Could not read the take’s audio.". Call it
// without holding the engine's lock: it decodes the whole clip.
std::string takeAudioWav(const std::filesystem::path& audio, double seconds);

// The bytes of a media file named `name` in messages, read through no link and only when it is
// a regular file. With `limit`, a file of more bytes fails with `tooLarge` before it is read.
std::string readMediaFile(const std::filesystem::path& file, const std::string& name,
                          std::optional<std::uintmax_t> limit = std::nullopt, const std::string& tooLarge = {});

// The same file read as readMediaFile does, without holding it whole: `expect` gets the size the
// file has when opened, then `take` its bytes in order, each piece but the last a multiple of
// `multiple` bytes (three, for Base64 written as the bytes arrive).
void readMediaPieces(const std::filesystem::path& file, const std::string& name, std::optional<std::uintmax_t> limit,
                     const std::string& tooLarge, std::size_t multiple,
                     const std::function<void(std::uintmax_t)>& expect,
                     const std::function<void(std::string_view)>& take);

namespace adapters {

// The job as stored now (id and kind "render"), or `given` when the store no longer has it.
// Throws the store's error.
nlohmann::json currentJob(NativeEngine& engine, const std::string& id, const nlohmann::json& given);

// What every answered status check writes: `checkedAt` now, no communication errors, due at once,
// and the provider's normalised status.
nlohmann::json checkFields(NativeEngine& engine, const std::string& remoteStatus);

// A cancellation has been asked for and not yet sent or recorded.
bool cancellationDue(const nlohmann::json& job);

// Reads the job again and, when its cancellation is due, sends it and records the outcome:
// "Cancellation sent to <provider>." or why it was not confirmed.
void sendDueCancellation(NativeEngine& engine, const std::string& id, const nlohmann::json& job,
                         const NativeRenderConfiguration& configuration, const NativeRenderTransport& transport,
                         std::stop_token stop, const std::string& provider);

// Records a failed check as "reconnecting" with `message`; a failure of that record is dropped.
void retryQuietly(NativeEngine& engine, const std::string& id, const nlohmann::json& job, const std::string& message);

// "Submission interrupted: " + `description` (without its own final full stop) + ". It is sent
// again with the same request key, so `provider` will not render it twice."
std::string interruptedSend(const std::string& description, const std::string& provider);

// The request that downloads a finished video from the address a provider reported: no key, ten
// minutes, https only.
platform::HttpRequest videoDownload(const std::string& address);

// ": " + the code and detail of an error reply joined by ": ", as far as it names them; empty
// when it names neither.
std::string replyReason(long status, const std::string& body);

}  // namespace adapters

}  // namespace vb
