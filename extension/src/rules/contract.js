// Written by extension/build.mjs from extension/contract.json, which the
// programs, the installers and the tests read too. Change that file, not this.
export const HOST_NAME = "qavchromemsghost";
export const HEADERS = Object.freeze({"main":"QAV Parameter File","queue":"QAVQueue Parameter File","explorer":"QAVLE Parameter File"});
export const LINE_BREAK = "%0D%0A";
export const COOKIE_TAGS = Object.freeze({"firefox":"FF","chromium":"CR"});
export const LOOK_ALIKES = Object.freeze({"\"":"\u201D","\\":"\u29F5","<":"\u2039"});
