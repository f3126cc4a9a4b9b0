// Deployment values of the page's build: the native build passes its CMake cache entries in the
// environment, and lists their names in QUELVO_DEPLOYMENT_GIVEN, so that an entry set to empty
// stays empty (an empty analytics host means no analytics: CMake cannot put an empty variable
// into the environment). A build of the page alone takes their defaults from the top-level
// CMakeLists.txt, the one place where they are set.
export function deploymentValue(
  name: string,
  env: Record<string, string | undefined>,
  cmakeLists: () => string,
): string {
  const listed = (env.QUELVO_DEPLOYMENT_GIVEN ?? "").split(/\s+/).includes(name);
  const given = env[name];
  if (listed) return given ?? "";
  if (given) return given;
  const found = cmakeLists().match(new RegExp(`set\\(${name} "([^"]*)"`));
  if (!found) throw new Error(`${name} is neither in the environment nor in CMakeLists.txt`);
  return found[1];
}
