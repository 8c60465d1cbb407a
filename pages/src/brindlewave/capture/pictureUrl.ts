// The capture pages load their pictures through the page scheme: "/capture-files/" and the file's
// path as UTF-8 in hexadecimal. The native side answers only a picture it shows now.
export function pictureUrl(path: string): string {
  let hex = "";
  for (const b of new TextEncoder().encode(path)) hex += b.toString(16).padStart(2, "0");
  return `/capture-files/${hex}`;
}
