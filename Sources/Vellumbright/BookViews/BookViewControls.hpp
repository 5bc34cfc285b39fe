#pragma once
// The fixed control ids of the sample projects sheet and the chapter style picker. Each is "c_"
// and the first 64 bits of SHA-256("<view name>/<label>") in lower-case hexadecimal without
// leading zeros; a control whose label changes (a count, a row) is hashed under the label named
// here and carries the same id wherever it appears.
namespace vb {

namespace sampleProjectsControls {
inline constexpr const char* view = "sample_projects_sheet";
inline constexpr const char* samplesPage = "c_3be700a0df119965";       // "Browse More Samples"
inline constexpr const char* downloadAndImport = "c_75736ba2dbccc7a";  // "Download & Import", every row
inline constexpr const char* downloadZIP = "c_23ebc47ed362dde5";       // "Download ZIP", every row
inline constexpr const char* startEngine = "c_de1bebbc17c9a22";        // "Start Engine"
inline constexpr const char* walkthrough = "c_c879108d89e61bb4";       // "Show Walkthrough after importing"
inline constexpr const char* cancelDownload = "c_eb4a5d5779be133b";    // "Cancel Download"
inline constexpr const char* done = "c_632c254425754959";              // "Done"
}  // namespace sampleProjectsControls

namespace chapterStylePickerControls {
inline constexpr const char* view = "chapter_style_picker";
inline constexpr const char* chapter = "c_d2f9e22f4a935756";     // "Chapter"
inline constexpr const char* tile = "c_d0c8c47bc3428627";        // "Style Image", every tile
inline constexpr const char* selectAll = "c_2689183208d2453a";   // "Select All"
inline constexpr const char* selectNone = "c_78b137186cd5768e";  // "Select None"
inline constexpr const char* cancel = "c_2e80d8490642302f";      // "Cancel"
inline constexpr const char* add = "c_484be9b7104d2e8";          // "Add Images", whatever the count
}  // namespace chapterStylePickerControls

}  // namespace vb
