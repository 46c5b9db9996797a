#pragma once
// The framework's own commands the page may call besides the application's:
// file dialogs and the desktop opener.
//
//   dialog_open   {directory?: bool, multiple?: bool, title?: text, defaultPath?: text}
//                 -> path | [paths] | null (cancelled)
//   dialog_save   {title?: text, defaultPath?: text, filters?: [{name, extensions: [text]}]}
//                 -> path | null; the path answered may then be written once by the
//                 export commands (app/save_grants.h)
//   opener_open_url  {url: text}   http, https, mailto and tel only
//   opener_open_path {path: text}  a folder or a plain, non-executable file
//   opener_reveal    {path: text}  shows the item in its folder

#include <memory>

namespace quorvane::app {

class Dispatcher;
class DesktopApp;

void register_framework_commands(Dispatcher& dispatcher, std::weak_ptr<DesktopApp> app);

}  // namespace quorvane::app
