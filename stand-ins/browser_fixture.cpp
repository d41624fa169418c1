// vexo-browser-fixture: the pages the browser surface self-test drives, on 127.0.0.1 at the port
// given with --port (0 takes a free one, named on standard output as "listening PORT"). "/healthz"
// answers the health record; "/start" is the page of the surface checks; "/popup" reports back to
// its opener; "/final" is a plain page to navigate to; "/frontend/" serves the front end's
// browser-pane workspace (the directory given with --frontend DIR, by default the one in the
// source tree) for the front-end join run.
//
// Faults (VEXO_BROWSER_FIXTURE_FAULTS, comma-separated): "health-body" answers another health
// record, "health-404" answers 404, "health-hang" and "page-hang" accept the request and never
// answer it.

#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "common.hpp"

namespace {

constexpr std::string_view kStartPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>Vexo Browser Surface Fixture</title></head>
<body>
<h1 data-testid="heading">Browser surface fixture</h1>
<input id="secret-input" type="password" value="sample-passkey">
<button id="mutate-button" type="button">Mutate</button>
<p id="dynamic-marker" hidden></p>
<form id="fixture-form">
  <input id="name-input" type="text">
  <input id="enabled-input" type="checkbox">
  <select id="mode-select"><option value="alpha">alpha</option><option value="beta">beta</option></select>
  <button id="submit-button" type="submit">Submit</button>
</form>
<pre id="result"></pre>
<button id="store-button" type="button">Store</button>
<button id="history-button" type="button">History</button>
<iframe id="fixture-frame" src="/final" title="frame"></iframe>
<a id="popup-link" href="/popup" target="_blank">Popup</a>
<script>
document.cookie = 'vexo_browser_fixture=Grace; path=/';
document.getElementById('mutate-button').addEventListener('click', () => {
  const marker = document.getElementById('dynamic-marker');
  marker.textContent = 'dynamic content';
  marker.hidden = false;
});
document.getElementById('fixture-form').addEventListener('submit', event => {
  event.preventDefault();
  document.getElementById('result').textContent = JSON.stringify({
    name: document.getElementById('name-input').value,
    enabled: document.getElementById('enabled-input').checked,
    mode: document.getElementById('mode-select').value,
  });
});
document.getElementById('store-button').addEventListener('click', () => {
  localStorage.setItem('vexo.browser.fixture.local', 'local:Grace');
  sessionStorage.setItem('vexo.browser.fixture.session', 'session:Grace');
});
document.getElementById('history-button').addEventListener('click', () => {
  history.pushState({state: 1}, '', '/start#state-1');
});
document.getElementById('popup-link').addEventListener('click', event => {
  event.preventDefault();
  window.open('/popup', 'vexo-fixture-popup', 'width=400,height=300');
});
window.vexoFixturePopupOpened = cookie => {
  const confirmed = document.createElement('p');
  confirmed.id = 'popup-opener-confirmed';
  confirmed.textContent = 'Popup opened with opener';
  confirmed.setAttribute('data-cookie', cookie);
  document.body.appendChild(confirmed);
};
</script>
</body>
</html>
)";

constexpr std::string_view kPopupPage = R"(<!doctype html>
<html>
<head><meta charset="utf-8"><title>Vexo Browser Surface Fixture Popup</title></head>
<body>
<p>Popup</p>
<script>
if (window.opener && window.opener.vexoFixturePopupOpened) {
  window.opener.vexoFixturePopupOpened(document.cookie);
}
</script>
</body>
</html>
)";

constexpr std::string_view kFinalPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vexo Browser Surface Fixture Final</title></head>
<body><p id="final">Final page</p></body></html>
)";

void page(httplib::Server& server, const std::string& path, std::string_view html, bool hang) {
  server.Get(path, [html, hang](const httplib::Request&, httplib::Response& response) {
    if (hang) standin::park();
    response.set_content(std::string(html), "text/html; charset=utf-8");
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string frontend = VEXO_BROWSER_JOIN_PAGE_DIR;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--frontend") frontend = argv[i + 1];
  }
  if (port < 0 || port > 65535) {
    std::cerr << "usage: vexo-browser-fixture --port PORT [--frontend DIR]\n";
    return 2;
  }
  auto faults = standin::read_faults("VEXO_BROWSER_FIXTURE_FAULTS");
  httplib::Server server;
  server.Get("/healthz", [&faults](const httplib::Request&, httplib::Response& response) {
    if (faults.has("health-hang")) standin::park();
    if (faults.has("health-404")) {
      response.status = 404;
      return;
    }
    response.set_content(faults.has("health-body")
                             ? R"({"ok":true,"fixture":"browser-surface","extra":true})"
                             : R"({"ok":true,"fixture":"browser-surface"})",
                         "application/json");
  });
  bool hang = faults.has("page-hang");
  page(server, "/start", kStartPage, hang);
  page(server, "/popup", kPopupPage, hang);
  page(server, "/final", kFinalPage, hang);
  if (!server.set_mount_point("/frontend", frontend)) {
    std::cerr << "vexo-browser-fixture: cannot serve " << frontend << "\n";
    return 2;
  }
  // Port 0 takes a free port; the line below names it.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "vexo-browser-fixture: cannot listen\n";
    return 1;
  }
  std::cout << "listening " << port << std::endl;
  server.listen_after_bind();
  return 0;
}
