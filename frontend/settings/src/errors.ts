// Failure texts as the page receives them: a command's rejection is its error text, other
// failures are error objects.

/** The text of a rejected call or a thrown error. */
export const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

/** A second download request for a model whose download still runs reports this. */
export const isAlreadyDownloading = (text: string): boolean => text.toLowerCase().includes("already in progress");
