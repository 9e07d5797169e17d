// A stored note body in the forms the editor works with: the markup it shows
// below the title line, and the whole body as the editor would save it (for
// comparing and merging with what the editor holds). Needs a document.
import { joinBody, linesToDivs, separatorsToRules, splitTitle, toDisplayUrls, toStoredUrls } from './markup';
import { sanitizeHtml } from './sanitize';

export function displayRest(body: string, protocol: string): string {
  const { rest } = splitTitle(body);
  const html = toDisplayUrls(sanitizeHtml(separatorsToRules(linesToDivs(rest))), protocol);
  return html === '' ? '<div><br></div>' : html;
}

// A template parses without loading anything (images stay unfetched).
export function editorForm(body: string, name: string, protocol: string): string {
  const scratch = document.createElement('template');
  scratch.innerHTML = displayRest(body, protocol);
  return joinBody(name, toStoredUrls(scratch.innerHTML, protocol));
}
