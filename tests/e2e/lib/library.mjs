// What a user does in the library: sign in through the form, press a card's Install, open the
// downloads view.

export function cardXPath(name) {
  return `//li[contains(@class,'cover-card')][.//h2[normalize-space(.)='${name}']]`;
}

export async function signIn(app, account) {
  await app.find("input[type=email]");
  await app.type("input[type=email]", account.email);
  await app.type("input[type=password]", account.password);
  await app.click("form button[type=submit]");
  await app.find(".cover-card");
}

// Presses the main button of the card of `product` once it reads `label` and can be pressed: a card
// offers no action until it has read its install state, and again after its own job until it has
// read what that job did, keeping its label disabled meanwhile.
export async function pressCardButton(app, product, label) {
  const id = await app.findXPath(
    `${cardXPath(product)}//button[contains(@class,'primary') and normalize-space(.)='${label}' and not(@disabled)]`,
  );
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}

export async function pressInstall(app, product) {
  await pressCardButton(app, product, "Install");
}

// The sidebar's Downloads, whose label carries the number of running jobs while there are any.
export async function openDownloads(app) {
  const id = await app.findXPath("//nav[@aria-label='Sections']//button[starts-with(normalize-space(.),'Downloads')]");
  await app.request("POST", app.sessionRoute(`/element/${id}/click`), {});
}
