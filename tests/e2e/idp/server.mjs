// A real OpenID provider on loopback for the end-to-end tests. Prints {"issuer": ...} once it
// listens. Keys (private JWKs) come as a JSON file argument, signing key first; a second
// argument names the port to take (a restart on the same address after a key rotation).
// With VORN_IDP_LOGIN set to {"redirect_uri": ..., "post_logout_redirect_uri": ...} the client
// may also use the authorization code flow (browser login through the development login and
// consent forms, any login name and password; the login name becomes "sub" and the account
// has an "email" claim carried in the ID token).
import http from 'node:http';
import fs from 'node:fs';
import Provider from 'oidc-provider';

const keys = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const login = process.env.VORN_IDP_LOGIN ? JSON.parse(process.env.VORN_IDP_LOGIN) : null;
const server = http.createServer();
server.listen(Number(process.argv[3] || 0), '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    jwks: { keys },
    enabledJWA: { idTokenSigningAlgValues: ['ES256'] },
    clients: [{
      client_id: 'gw', client_secret: 'gw-secret-0123456789',
      grant_types: login ? ['client_credentials', 'authorization_code'] : ['client_credentials'],
      redirect_uris: login ? [login.redirect_uri] : [], response_types: login ? ['code'] : [],
      post_logout_redirect_uris: login ? [login.post_logout_redirect_uri] : [],
      token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: 'ES256',
    }],
    ...(login ? {
      claims: { openid: ['sub'], email: ['email'] },
      conformIdTokenClaims: false,
      findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub, email: `${sub}@example.test` }) }),
    } : {}),
    features: {
      devInteractions: { enabled: !!login },
      clientCredentials: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => 'https://api.example',
        useGrantedResource: () => true,
        // https://api.example gets signed JWTs; https://opaque.example opaque tokens.
        getResourceServerInfo: (ctx, resource) => ({
          scope: 'read write',
          audience: resource === 'https://api.example' ? 'api' : 'opaque',
          accessTokenFormat: resource === 'https://api.example' ? 'jwt' : 'opaque',
          jwt: { sign: { alg: 'ES256' } },
        }),
      },
    },
  });
  server.on('request', provider.callback());
  process.stdout.write(JSON.stringify({ issuer }) + '\n');
});
