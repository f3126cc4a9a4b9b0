// Failure texts as the page receives them: a command's rejection is its error text, other
// failures are error objects.

/** The text of a rejected call or a thrown error. */
export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/**
 * A settings change that the program took but could not write to its settings file: it holds
 * until Quelvo quits, so the control keeps showing it, and the row says it was not saved.
 */
export const isUnsavedChange = (text: string): boolean => text.startsWith("Couldn't save the settings");

/** What a row shows for a change that could not be saved. */
export const unsavedChangeText = (text: string): string => `${text}. The change holds until Quelvo quits.`;

/**
 * The row's text for a failed change: the unsaved-change text, or `refused` and the reason for
 * a change the program did not take.
 */
export const changeFailureText = (error: unknown, refused: string): string => {
  const text = errorText(error);
  return isUnsavedChange(text) ? unsavedChangeText(text) : `${refused}: ${text}`;
};

/** A second download request for a model whose download still runs reports this. */
export const isAlreadyDownloading = (text: string): boolean => text.toLowerCase().includes("already in progress");

/**
 * `prefix` and the error text, for a toast. A text that already begins with the prefix (the
 * native download errors begin with "Download failed: ") is shown once, not twice.
 */
export const prefixedError = (prefix: string, text: string): string =>
  text.startsWith(prefix) ? text : prefix + text;

/** A download that ended because the user cancelled it reports a text with this word. */
export const isCancelledDownload = (text: string): boolean => text.toLowerCase().includes("cancelled");
