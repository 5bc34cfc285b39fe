#pragma once
// What the render queue repairs when the studio opens a library after a stop: image jobs that
// were running, and video uploads that the stop cut short.
namespace vb {

class NativeEngine;

// Storyboard and keyframe jobs still running when the engine stopped need attention: a request
// may already have been charged. Marked with `now`.
void markInterruptedImageJobs(NativeEngine& engine, double now);

// The indexes the render queue reads `native_render_jobs` by.
void createRenderJobIndexes(NativeEngine& engine);

// An upload cut short by the stop is failed; one that the render queue sent (it names a target)
// goes back to the queue, as does one failed the same way at an earlier stop.
void requeueInterruptedUploads(NativeEngine& engine);

}  // namespace vb
