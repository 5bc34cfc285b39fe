#include "VellumbrightCore/RenderQueue/NativeRenderTransport.hpp"

#include "Platform/UserDefaults.hpp"
#include "VellumbrightCore/Audio/NativeMusicRemoval.hpp"
#include "VellumbrightCore/CloudProviders/NativeDezeZerivBrowserSession.hpp"
#include "VellumbrightCore/Finishing/NativeVocalSeparation.hpp"
#include "VellumbrightCore/Library/NativeFailure.hpp"
#include "VellumbrightCore/RenderQueue/NativeRenderFinishing.hpp"
#include "VellumbrightCore/Services/NativeBridge.hpp"
#include "VellumbrightCore/Services/NativeSecrets.hpp"

namespace vb {

NativeRenderTransport::NativeRenderTransport(Fetch fetchOperation, Download downloadOperation,
                                             Credentials credentialsOperation, BrowserToken browserToken,
                                             Finish finishOperation, Separate separateOperation,
                                             Separate separateEffectsOperation)
    : fetch(std::move(fetchOperation)),
      download(std::move(downloadOperation)),
      credentials(std::move(credentialsOperation)),
      omniBrowserToken(std::move(browserToken)),
      separate(std::move(separateOperation)),
      separateEffects(std::move(separateEffectsOperation)),
      finish(std::move(finishOperation)) {
  if (!fetch) fetch = [](const platform::HttpRequest& request, std::stop_token stop) {
    return NativeBridge::fetch(request, stop);
  };
  if (!download) download = [](const platform::HttpRequest& request, std::stop_token stop) {
    return NativeBridge::download(request, stop);
  };
  if (!credentials) credentials = [](const std::string& account) { return NativeSecrets::read(account); };
  if (!omniBrowserToken) omniBrowserToken = [](std::stop_token stop) {
    return NativeDezeZerivBrowserSession::shared().token(stop);
  };
  if (!finish) finish = [](const std::filesystem::path& raw, const std::filesystem::path& audio, double duration,
                           const std::optional<std::filesystem::path>& background, const std::filesystem::path& output,
                           std::stop_token stop) {
    return NativeRenderFinishing::finish(raw, audio, duration, background, output, true, stop);
  };
  if (!separate) separate = [](const std::filesystem::path& input, const std::filesystem::path& work,
                               std::stop_token stop) {
    return NativeVocalSeparation::separate(input, work, NativeVocalSeparation::locate(platform::UserDefaults::standard()),
                                           stop);
  };
  if (!separateEffects) separateEffects = [](const std::filesystem::path& input, const std::filesystem::path& work,
                                             std::stop_token stop) {
    return NativeMusicRemoval::effects(input, work, NativeVocalSeparation::locate(platform::UserDefaults::standard()),
                                       stop);
  };
}

}  // namespace vb
