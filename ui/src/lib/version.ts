// The program's version as the page shows it until the back end has answered ("35.1009").
// Its one source is the project version in the top CMakeLists.txt: the CMake build hands it
// over (SORVANTA_VERSION_SHOWN), and a build of the page on its own reads it from that file;
// vite.config.ts puts it in place.

declare const __BUILT_VERSION__: string;

export const builtVersion: string = __BUILT_VERSION__;
