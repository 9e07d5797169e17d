// The page's engines give Web Crypto as globalThis.crypto; Debian 12's Node
// (18) keeps it under node:crypto only.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto?.subtle) {
  Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true, writable: true });
}
