import type { Product } from "../../shared/types";
import kavroCover from "./covers/kavro-cover.jpg";
import merloxCover from "./covers/merlox-cover.png";
import merloxWordmark from "./covers/merlox-wordmark.svg";

/** Products with a picture of their own; every other product gets a generated cover. */
export const coverArt: Readonly<Record<string, string>> = Object.freeze({ kavro: kavroCover });

/** The second product's cover is a wide picture with its wordmark laid over it. */
export const MERLOX = "merlox";

/** One of the twelve gradient colours, picked from the slug so a product always keeps its colour. */
export function coverHue(slug: string): number {
  let z = 0;
  for (const character of slug) z = (z * 31 + character.codePointAt(0)!) % 360;
  return Math.floor(z / 30);
}

export function ProductCover({ product }: { product: Pick<Product, "product_slug" | "product_name"> }) {
  const slug = product.product_slug;
  if (slug === MERLOX) {
    return (
      <div className="cover merlox-cover" aria-hidden="true">
        <img className="merlox-cover-planet" src={merloxCover} alt="" />
        <img className="merlox-cover-wordmark" src={merloxWordmark} alt="" />
      </div>
    );
  }
  const art = Object.hasOwn(coverArt, slug) ? coverArt[slug] : undefined;
  if (art !== undefined) return <img className="cover cover-art" src={art} alt="" aria-hidden="true" />;
  return (
    <div className={`cover cover-${coverHue(slug)}`} aria-hidden="true">
      <span className="cover-mark">{Array.from(product.product_name).slice(0, 2).join("").toUpperCase()}</span>
    </div>
  );
}
