// The end of a webview's web process: a window's or a child webview's page dies with it. The
// end is reported on standard error; the page loads again in a new process, once, unless the
// application ended the process itself; and until a page has come in again, what is asked of
// the page is refused with what became of it, not with WebKit's answer of a view without a
// process.

#include <fmt/format.h>

#include <string>

#include "shell/gtk/gtk_internal.hpp"

namespace vexo::shell::gtk {
namespace {

std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated by the application";
  }
  return "ended";
}

// Says what became of the page of the webview `label`, and loads it again when it is to be:
// `address` when it had not come in yet and the view knows none.
WebProcessWatch::End page_ended(std::string_view label, WebKitWebView* view,
                                WebProcessWatch& process, WebKitWebProcessTerminationReason reason,
                                const std::string& address) {
  const auto end = process.ended(label, reason);
  switch (end.next) {
    case WebProcessWatch::Next::StayStopped:
      report_line(kWebProcessEndedReport, fmt::format("{} ({})", label, end.why));
      break;
    case WebProcessWatch::Next::StayStoppedAgain:
      report_line(kWebProcessEndedReport,
                  fmt::format("{} ({}) again at once; its page stays stopped", label, end.why));
      break;
    case WebProcessWatch::Next::LoadAgain:
      report_line(kWebProcessEndedReport,
                  fmt::format("{} ({}); its page loads again", label, end.why));
      load_again(view, address);
      break;
  }
  return end;
}

}  // namespace

WebProcessWatch::End WebProcessWatch::ended(std::string_view label,
                                            WebKitWebProcessTerminationReason reason) {
  const auto why = termination_reason(reason);
  Next next = Next::LoadAgain;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    next = Next::StayStopped;
  } else if (reload_settles_ && SteadyClock::now() < *reload_settles_) {
    reload_settles_.reset();
    next = Next::StayStoppedAgain;
  } else {
    reload_settles_ = SteadyClock::time_point::max();
  }
  ++ends_;
  gone_ = true;
  switch (next) {
    case Next::LoadAgain:
      last_end_ =
          fmt::format("the web process of `{}` ended ({}); its page is loading again", label, why);
      break;
    case Next::StayStopped:
      last_end_ = fmt::format(
          "the web process of `{}` ended ({}); its page stays stopped until it is loaded anew",
          label, why);
      break;
    case Next::StayStoppedAgain:
      last_end_ = fmt::format(
          "the web process of `{}` ended ({}) again at once; its page stays stopped until it is "
          "loaded anew",
          label, why);
      break;
  }
  return {next, why};
}

void WebProcessWatch::load_changed(WebKitLoadEvent event) {
  // A page committed by a new process: whatever is asked from now on reaches it.
  if (event == WEBKIT_LOAD_COMMITTED) gone_ = false;
  if (event == WEBKIT_LOAD_FINISHED && reload_settles_ == SteadyClock::time_point::max()) {
    reload_settles_ = SteadyClock::now() + kReloadSettleTime;
  }
}

void load_again(WebKitWebView* view, const std::string& address) {
  auto* history = webkit_web_view_get_back_forward_list(view);
  if (webkit_back_forward_list_get_current_item(history)) {
    webkit_web_view_reload(view);
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  webkit_web_view_load_uri(view, uri && *uri ? uri : address.c_str());
}

// The page died with its web process, and its calls in flight and registrations with it. One
// that died again right after it was loaded anew is named in the failure dialog.
void GtkBackend::on_web_process_terminated(Slot& slot, WebKitWebProcessTerminationReason reason) {
  forget_page(slot);
  const auto end =
      page_ended(slot.label, slot.view, *slot.process, reason, first_page_url(slot.options));
  if (end.next != WebProcessWatch::Next::StayStoppedAgain) return;
  show_message({.kind = MessageKind::Error,
                .title = "A Vexo window stopped",
                .message = fmt::format("The page of the window `{}` stopped: its web process {}, "
                                       "again right after the page was loaded anew. It is not "
                                       "loaded again.",
                                       slot.label, end.why),
                .parent = slot.label},
               nullptr);
}

// A child webview's page is the front end's: it hears the page load again through the webview's
// load reports, and no dialog names a webview that the person never named.
void GtkBackend::on_web_process_terminated(ChildView& child,
                                           WebKitWebProcessTerminationReason reason) {
  (void)page_ended(child.label, child.view, *child.process, reason, child.options.url);
}

}  // namespace vexo::shell::gtk
