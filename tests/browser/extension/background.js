// Sends one native message per request that the page's content script hands
// over, and answers with what the host replied (or the error).
const HOST = "com.tarnwick.qav_test";

chrome.runtime.onMessage.addListener((request, sender, sendResponse) => {
  chrome.runtime.sendNativeMessage(HOST, { text: request.text }, (reply) => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    sendResponse({ reply: reply === undefined ? null : reply, error });
  });
  return true; // the answer comes asynchronously
});
