/*
 * Turns a request list into the URL and title the queue-add program sends on. ParseRequestLines
 * reads the lines' values and stores each cookie list through the cookie store, logging its domain
 * and count. It then runs the three registry steps in a fixed order, and each step opens the key
 * anew and swallows its own errors.
 */
#include "queueadd/RequestLines.h"

#include "contract/Contract.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "rules/queueadd/CookieRules.h"

namespace qav {
namespace {

// Every registry step opens the key anew with full access and never creates it.
RegKey OpenTarnwickKey() { return RegKey(HKEY_CURRENT_USER, kTarnwickKey, KEY_ALL_ACCESS); }

std::wstring ReadValue(const RegKey& key, const std::wstring& name) {
  return key.opened() ? key.ReadString(name).value_or(std::wstring()) : std::wstring();
}

}  // namespace

void LoadFromRegistry(RequestValues& r) {
  try {
    RegKey key = OpenTarnwickKey();
    // The browser's agent is taken from the registry only when the cookie source is the Firefox
    // tag; other sources keep whatever agent the lines gave.
    if (key.opened() && r.cookieSource == contract::kFirefoxCookieTag) r.agent = ReadValue(key, L"QAVAgentFF");
    r.pageTitle = ReadValue(key, L"QAVPageTitle");
    r.linkText = ReadValue(key, L"QAVLinkText");
    // Both values are deleted once read, so a later request that asks the registry for them does
    // not pick up this request's title or link text.
    key.DeleteValue(L"QAVLinkText");
    key.DeleteValue(L"QAVPageTitle");
  } catch (...) {
    // A value of the wrong type ends this step only.
  }
}

void ReadStoredAgent(RequestValues& r) {
  try {
    RegKey key = OpenTarnwickKey();
    // Without the key the agent stays empty, so the write step that follows is skipped as well.
    if (!key.opened()) return;
    r.agent = ReadValue(key, L"QAVAgent" + r.cookieSource);
    // A source with no stored agent gets the default agent, which the write step then stores under
    // that source's name.
    if (r.agent.empty()) r.agent = kDefaultUserAgent;
  } catch (...) {
  }
}

void WriteStoredAgent(const RequestValues& r) {
  try {
    RegKey key = OpenTarnwickKey();
    if (key.opened()) key.WriteString(L"QAVAgent" + r.cookieSource, r.agent);
  } catch (...) {
  }
}

UrlAndTitle ParseRequestLines(std::vector<std::wstring> list, CookieStore& cookies,
                              CookieFileEncoding encoding, RequestLog* log) {
  RequestValues r = ReadRequestValues(std::move(list));
  for (const std::wstring& cookieList : r.cookieLists) {
    const size_t stored = cookies.StoreCookieList(r.url, cookieList, encoding);
    if (log)  // the domain and a count: never a cookie's name or value
      log->Event("cookies", "domain=" + WideToUtf8(MakeFileSafe(RegistrableDomain(r.url))) + " count=" + std::to_string(stored));
  }
  // Order matters: an agent loaded here keeps the stored one from being read, and whatever agent
  // results is written back under "QAVAgent" plus the cookie source, so a source "X" gives the
  // value "QAVAgentX".
  if (r.loadFromRegistry) LoadFromRegistry(r);
  if (r.agent.empty()) ReadStoredAgent(r);
  if (!r.agent.empty() && !r.cookieSource.empty()) WriteStoredAgent(r);
  std::wstring title = ChooseTitle(r);
  return {std::move(r.url), std::move(title)};
}

}  // namespace qav
