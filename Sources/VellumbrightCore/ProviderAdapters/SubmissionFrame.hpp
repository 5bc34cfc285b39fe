#pragma once
// The frame of a hosted-provider submission up to its one paid request: the job's basic fields,
// the metering context the cost gate sees, requests that stay on the service's own host, media
// read without the engine's lock (a stage preview only from the chapter's stage references
// folder), the record of a submission that stopped before anything was sent, and the last look
// at the job joined to the write that marks it "submitting".
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http.hpp"
#include "VellumbrightCore/Billing/NativeMeter.hpp"

namespace vb {

class NativeEngine;
class NativeProviderBase;

class SubmissionFrame {
 public:
  // None when the job lacks a text `_id`, a text `chapter` or an object `plan`; such a job is
  // left as it is. `job` must outlive the frame.
  static std::optional<SubmissionFrame> of(NativeEngine& engine, const nlohmann::json& job, std::stop_token stop);

  NativeEngine& engine() const { return *engine_; }
  const std::string& id() const { return id_; }
  const std::string& chapter() const { return chapter_; }
  // The job as it was handed in, and its plan.
  const nlohmann::json& job() const { return *job_; }
  const nlohmann::json& plan() const { return *plan_; }
  std::stop_token stop() const { return stop_; }

  // The job's metering context: no book, the job's chapter, take and run, the video step.
  NativeMeterContext meterContext() const;
  // Puts an unsent request to the cost gate under the job's metering context. Returns when the
  // call may go; throws the gate's refusal unchanged. Call without the engine's lock: the gate
  // may wait for the user.
  void gate(const platform::HttpRequest& request) const;

  // The task was told to stop or the engine is closing: the submission ends without a word, and
  // the job waits for the next start.
  bool stopping() const;

  // Sets `record` on the job. Throws the store's error.
  void write(const nlohmann::json& record) const;
  // Ends the job "failed" with `message`. Throws the store's error.
  void fail(const std::string& message) const;

  // The file of media name `name` in the job's chapter, with mediaURL's checks and failures.
  std::filesystem::path mediaFile(const std::string& name) const;
  // The stage preview at `path`, only where the stage app publishes it; otherwise NativeFailure
  // "Media is missing or unsafe.". Reads nothing but attributes.
  std::filesystem::path stageVideo(const std::string& path) const;

  // The last look before the paid request and the write of `record` ("submitting", the request
  // key and what a later send repeats), with no other engine work between them. False, and
  // nothing written, when the task was told to stop, the engine is closing, or the job is gone,
  // archived, halted, ended or being cancelled. Throws the store's error.
  bool markSubmitting(const nlohmann::json& record) const;
  // The same, then the job as stored with `record`, read in the same turn of the lock so the
  // next step starts from exactly what was written. None where markSubmitting gives false.
  std::optional<nlohmann::json> markSubmittingAndRead(const nlohmann::json& record) const;

 private:
  SubmissionFrame(NativeEngine& engine, const nlohmann::json& job, const nlohmann::json& plan, std::string id,
                  std::string chapter, std::stop_token stop);

  NativeEngine* engine_;
  const nlohmann::json* job_;
  const nlohmann::json* plan_;
  std::string id_;
  std::string chapter_;
  std::stop_token stop_;
};

// The POST of a provider's JSON API at `path`: a complete https address as it stands, anything
// else under the service's base address; either way on the base's host, or NativeFailure
// `invalid`. Carries `authorization` (when given) and the body as compact JSON.
platform::HttpRequest providerPost(const NativeProviderBase& base, const std::string& path, const char* invalid,
                                   const std::optional<std::string>& authorization, const nlohmann::json& body,
                                   double timeout);

// The stage preview at `path` for the chapter: a regular MP4 file, not a link, directly inside
// `VellumbrightStage/<chapter>/references/` under the library root; otherwise NativeFailure
// "Media is missing or unsafe.". A plan is stored data, and a path anywhere else could send any
// file of the user's to another machine.
std::filesystem::path stageReferenceVideo(NativeEngine& engine, const std::string& chapter, const std::string& path);

}  // namespace vb
