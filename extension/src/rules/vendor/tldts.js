// The Public Suffix List library (npm "tldts"), as the extension's modules
// import it. In the source tree this re-exports the installed package (for
// Node, which finds it in node_modules); the build puts the package's own
// single-file ES module in this file's place, since a browser resolves no
// package names.
export { getDomain, parse } from "tldts";
