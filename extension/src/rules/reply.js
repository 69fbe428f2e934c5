import { msg } from "./message-keys.js";

// The host's reply, read back. The host answers {"text": "OK", "handover":
// "<what became of the request>"}: only "started" (a program took it: the
// queue manager holds the link, or was started with it) and "duplicate"
// (the host that handled the same request handed it on) mean it was handed
// on. Every other word, a new one included, means it was not. A host of an older bridge answers {"text": "OK"} alone; it says no
// more, and its answer is taken as it always was, as handed over.

export const HANDOVER_WORDS = Object.freeze({
  started: { handedOver: true, why: null },
  duplicate: { handedOver: true, why: null },
  "not-installed": { handedOver: false, why: msg("whyNotInstalled") },
  "too-old": { handedOver: false, why: msg("whyTooOld") },
  "not-started": { handedOver: false, why: msg("whyNotStarted") },
  "not-delivered": { handedOver: false, why: msg("whyNotDelivered") },
  unknown: { handedOver: false, why: msg("whyUnknown") },
});

// { handedOver, word, why }: `word` is the reply's "handover" member (null
// when there is none), `why` (a message, messages.js) says why it was not
// handed over.
export function readReply(reply) {
  if (!reply || typeof reply !== "object" || reply.text !== "OK")
    return { handedOver: false, word: null, why: msg("whyAnswered", JSON.stringify(reply) ?? "nothing") };
  if (!("handover" in reply)) return { handedOver: true, word: null, why: null };
  const word = String(reply.handover);
  const known = Object.hasOwn(HANDOVER_WORDS, word) ? HANDOVER_WORDS[word] : null;
  if (!known) return { handedOver: false, word, why: msg("whyAnswered", JSON.stringify(word)) };
  return { handedOver: known.handedOver, word, why: known.why };
}
