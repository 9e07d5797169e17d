// The version a note body is named by when the page saves it: SHA-256 (hex)
// of the text as the native side sent it. The save names the version it
// edited, and the native side refuses when the note has changed since. Null
// where the page cannot hash (no Web Crypto): such saves are not checked.
export async function bodyVersion(text: string): Promise<string | null> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) return null;
  try {
    const digest = await subtle.digest('SHA-256', new TextEncoder().encode(text));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  } catch {
    return null;
  }
}
