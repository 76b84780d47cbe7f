// Where the maker's web site and its news page live. The address is a value of the build
// (SORVANTA_MAKER_WEB_ADDRESS, the same one the back end uses), put in place by vite.config.ts.

declare const __MAKER_WEB_ADDRESS__: string;

/** The maker's web address, opened from About. */
export const makerWebAddress: string = __MAKER_WEB_ADDRESS__;

/** The news page that News shows when it can be reached. */
export const newsPageAddress = `${makerWebAddress}/news/index.html`;
