// Deployment values, fixed when the page is built. The native build passes them in (CMake cache
// entries QUELVO_ANALYTICS_HOST, QUELVO_ANALYTICS_KEY and QUELVO_WEBSITE_URL), so the page sends
// its analytics to the same host that the pages' content security policy allows.
declare const __QUELVO_DEPLOYMENT__: {
  analyticsHost: string;
  analyticsKey: string;
  websiteUrl: string;
};

export const ANALYTICS_HOST: string = __QUELVO_DEPLOYMENT__.analyticsHost;
export const ANALYTICS_KEY: string = __QUELVO_DEPLOYMENT__.analyticsKey;
export const WEBSITE_URL: string = __QUELVO_DEPLOYMENT__.websiteUrl;
