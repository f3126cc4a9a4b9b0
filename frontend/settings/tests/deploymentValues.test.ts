import { describe, expect, it } from "vitest";
import { deploymentValue } from "../../deployment-values";

const CMAKE = 'set(QUELVO_ANALYTICS_HOST "https://default.example" CACHE STRING "")\n';

describe("the page build's deployment values", () => {
  it.each([
    ["given by the native build", { QUELVO_DEPLOYMENT_GIVEN: " QUELVO_ANALYTICS_HOST", QUELVO_ANALYTICS_HOST: "https://eu.example" }, "https://eu.example"],
    // CMake leaves an empty entry out of the environment: the list says it was given.
    ["given empty by the native build", { QUELVO_DEPLOYMENT_GIVEN: " QUELVO_ANALYTICS_KEY QUELVO_ANALYTICS_HOST" }, ""],
    ["set in the environment of a page-only build", { QUELVO_ANALYTICS_HOST: "https://env.example" }, "https://env.example"],
    ["a page-only build without it", {}, "https://default.example"],
  ])("%s", (_, env, expected) => {
    expect(deploymentValue("QUELVO_ANALYTICS_HOST", env, () => CMAKE)).toBe(expected);
  });

  it("a value found nowhere stops the build", () => {
    expect(() => deploymentValue("QUELVO_WEBSITE_URL", {}, () => CMAKE)).toThrow(/neither in the environment nor in CMakeLists.txt/);
  });
});
